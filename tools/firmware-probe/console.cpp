// Console output: the firmware's ConOut, which U-Boot and most firmware copy to the
// serial line.
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/simple-text.h"

VOID ProbeWrite(const CHAR16 *Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = PlatformBinding.SystemTable->ConOut;
  if (Out != nullptr) Out->OutputString(Out, const_cast<CHAR16 *>(Text));
}

VOID LineStart(LineBuilder *Line) {
  Line->Length = 0;
  Line->Text[0] = 0;
  LineAdd(Line, PROBE_PREFIX);
}

VOID LineEnd(LineBuilder *Line) {
  ProbeWrite(Line->Text);
  ProbeWrite(u"\r\n");
  LineStart(Line);
}
