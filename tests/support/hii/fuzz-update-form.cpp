// UpdateFormBetweenLabels over whatever the HII database exports. The first input byte
// picks the form set, form and labels (and whether an end label is given); the rest is
// the exported package list. The update must stay inside the bytes it was given, never
// loop, free everything it took, and hand UpdatePackageList a list whose length field
// covers exactly what was written.
#include <cstdint>
#include <cstdlib>

#include "health-manager/health-packages.h"
#include "hii-support-fixture.h"
#include "support/opcode-buffer.h"
#include "vlan-config/vlan-packages.h"

using namespace vesk::test;

namespace {

struct Target {
  const EFI_GUID *formSet;
  EFI_FORM_ID form;
  UINT16 start, end;
};

const Target kTargets[] = {
    {&VLAN_FORMSET_GUID, VLAN_LIST_FORM_ID, VLAN_LIST_START_LABEL, VLAN_LIST_END_LABEL},
    {&FULL_LIST_FORMSET_GUID, HEALTH_FORM_ID, LIST_START_LABEL, LIST_END_LABEL},
    {&CONFIG_LIST_FORMSET_GUID, HEALTH_FORM_ID, LIST_START_LABEL, LIST_END_LABEL},
    {&VLAN_FORMSET_GUID, VLAN_ENTRY_FORM_ID, VLAN_LIST_START_LABEL, VLAN_LIST_END_LABEL},
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static HiiSupportPlatform *hii = new HiiSupportPlatform();
  if (size < 1) return 0;
  const Target &target = kTargets[data[0] % 4];
  const bool withEnd = (data[0] & 0x10) == 0;
  hii->database->exported = Bytes(data + 1, data + size);
  hii->database->updates = 0;
  hii->database->lastUpdate.clear();

  const size_t baseline = hii->HostBlocks();
  OpCodeBuffer *start = OpCodeBufferCreate();
  OpCodeBuffer *end = OpCodeBufferCreate();
  Check(start != nullptr && end != nullptr);
  AppendLabelOpCode(start, target.start);
  AppendTextOpCode(start, 1, 2, 3);
  AppendGotoOpCode(start, 4, 5, target.formSet, 6);
  AppendLabelOpCode(end, target.end);

  int marker = 0;  // any handle: the double answers for all of them
  EFI_STATUS status = UpdateFormBetweenLabels(&marker, target.formSet, target.form, start, withEnd ? end : nullptr);
  const size_t used = start->Used;
  OpCodeBufferFree(start);
  OpCodeBufferFree(end);

  Check(hii->HostBlocks() == baseline);
  Check(hii->platform.InvalidFrees() == 0);
  if (hii->database->updates == 0) {
    Check(status == EFI_NOT_FOUND);
  } else {
    Check(status == EFI_SUCCESS);
    const Bytes &written = hii->database->lastUpdate;
    Check(written.size() >= 20 && written.size() <= size - 1 + used);
    Check(LoadLe32(written.data() + 16) == written.size());
  }
  return 0;
}
