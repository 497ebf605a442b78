// PI dependency expressions, the a priori file and the DXE architectural protocols.
//
// A DXE driver file may carry a DXE_DEPEX section (EFI_SECTION_DXE_DEPEX): a postfix
// program over a stack of booleans that says when the DXE dispatcher may start the
// driver. Each opcode is one byte; PUSH, BEFORE and AFTER are followed by a GUID in its
// 16-byte in-memory layout.
//
//   PUSH <protocol GUID>   push TRUE when the protocol is installed on some handle
//   AND, OR                pop two, push the result
//   NOT                    pop one, push its negation
//   TRUE, FALSE            push the constant
//   END                    the one value left on the stack is the result
//   SOR                    first opcode only: start the driver only once it has been
//                          scheduled on request; the rest of the program still applies
//   BEFORE, AFTER <file>   the whole program (with END): start the driver just before or
//                          just after the driver file of that name
//
// A volume may name drivers to start first, in order and whatever their expressions say,
// in an a priori file: a FREEFORM file named EFI_APRIORI_GUID holding one RAW section,
// a packed array of file name GUIDs.
#pragma once

#include "base.h"

#define EFI_DEP_BEFORE 0x00
#define EFI_DEP_AFTER 0x01
#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
#define EFI_DEP_END 0x08
#define EFI_DEP_SOR 0x09

// Name of the DXE a priori file.
inline constexpr EFI_GUID EFI_APRIORI_GUID = {
    0xFC510EE7, 0xFFDC, 0x11D4, {0xBD, 0x41, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// ---- DXE architectural protocols ----
//
// The services the DXE core needs from platform drivers before it can hand over to the
// boot manager. A DXE driver file without a DXE_DEPEX section is started only once all
// of them are installed. Each of the ones below is installed with a null interface: its
// presence says the matching runtime service works.

inline constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = {
    0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
inline constexpr EFI_GUID EFI_RESET_ARCH_PROTOCOL_GUID = {
    0x27CFAC88, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID = {
    0x27CFAC87, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID = {
    0x1DA97072, 0xBDDC, 0x4B30, {0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A}};
