// EFI_MANAGED_NETWORK_PROTOCOL, its service binding, and the generic service binding
// record that every network service shares.
#pragma once

#include "base.h"
#include "simple-network.h"
#include "status.h"

// Lays out shared access to a network interface, where each user gets an instance of its own.
// CreateChild on the service binding gives a handle carrying the network protocol; the user then
// calls Configure before Transmit, Receive or Groups, and DestroyChild ends the instance.
// Transfers are asynchronous: the call takes a token and returns, and the token's event reports
// the end. Received packets stay in the driver's buffers until the user signals the recycle event.
inline constexpr EFI_GUID EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID = {
    0xF36FF770, 0xA7E1, 0x42CF, {0x9E, 0xD2, 0x56, 0xF0, 0xF2, 0x71, 0xF4, 0x4C}};
inline constexpr EFI_GUID EFI_MANAGED_NETWORK_PROTOCOL_GUID = {
    0x7AB33A91, 0xACE5, 0x4326, {0xB5, 0x72, 0xE7, 0xEE, 0x33, 0xD3, 0x9F, 0x16}};

struct EFI_SERVICE_BINDING_PROTOCOL;

// With *ChildHandle null a new handle is created; otherwise the protocol is added to it.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                             EFI_HANDLE *ChildHandle);
// Takes the handle by value: a caller must drop its own copy afterwards if this was the handle's
// last protocol, because the handle then vanishes too.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
EFI_ASSERT_SIZE(EFI_SERVICE_BINDING_PROTOCOL, 16);

struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  // Zero in either timeout means that queued packets do not expire.
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  // An Ethernet type such as 0x0800 for IPv4 admits only those packets; zero admits every type.
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
// The seven BOOLEANs fill offsets 10 to 16, and the 4-byte alignment rounds 17 up to 20.
EFI_ASSERT_SIZE(EFI_MANAGED_NETWORK_CONFIG_DATA, 20);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter, 8);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling, 16);

struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  // The receiver signals this when finished with the packet; the four pointers below must not be
  // used after that.
  EFI_EVENT RecycleEvent;
  UINT32 PacketLength;
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;
};
EFI_ASSERT_SIZE(EFI_MANAGED_NETWORK_RECEIVE_DATA, 80);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketLength, 24);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType, 44);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_RECEIVE_DATA, DestinationAddress, 48);

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
EFI_ASSERT_SIZE(EFI_MANAGED_NETWORK_FRAGMENT_DATA, 16);

struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS *DestinationAddress;
  EFI_MAC_ADDRESS *SourceAddress;
  UINT16 ProtocolType;
  // Leaves out the media header: with HeaderLength 14 and DataLength 100 the fragments must add up
  // to 114. With HeaderLength zero the driver builds the header from the addresses and
  // ProtocolType.
  UINT32 DataLength;
  UINT16 HeaderLength;
  UINT16 FragmentCount;
  // Declared with one entry but extended to FragmentCount: three fragments need 32 + 3 * 16 = 80
  // bytes.
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};
EFI_ASSERT_SIZE(EFI_MANAGED_NETWORK_TRANSMIT_DATA, 48);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength, 20);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount, 26);
EFI_ASSERT_OFFSET(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable, 32);

struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  // The token and the transmit data it points to must stay in place until this is signalled; only
  // then is Status final.
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};
EFI_ASSERT_SIZE(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, 24);

struct EFI_MANAGED_NETWORK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GET_MODE_DATA)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                              EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                              EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null MnpConfigData resets the instance and stops its transfers.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CONFIGURE)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                          EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                                                EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress);
// Leaving with a null MacAddress drops every joined group at once.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                                                       EFI_MAC_ADDRESS *MacAddress);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_TRANSMIT)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                         EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_RECEIVE)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                        EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// A null Token cancels every pending transfer of the instance.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CANCEL)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                       EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Lets the user drive transfers itself, which matters most when DisableBackgroundPolling is set.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL *This);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
EFI_ASSERT_SIZE(EFI_MANAGED_NETWORK_PROTOCOL, 64);
