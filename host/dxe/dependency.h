// Dependency expressions of DXE driver files (uefi/pi-dependency.h): checking, evaluating
// and listing the bytes of a DXE_DEPEX section, and compiling the text description
// `vesk fv build` reads into those bytes.
//
// A section body is outside input. It is checked in full before anything evaluates it:
// every opcode known, every GUID operand complete, the stack never below empty nor above
// kDependencyStackDepth values, END reached with exactly one value, SOR only as the first
// opcode, BEFORE and AFTER only as the whole program. Bytes after END are never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace vesk::host {

// The most values an expression may hold on its stack at once.
inline constexpr size_t kDependencyStackDepth = 64;

enum class DependencyKind {
  kExpression,  // a boolean program over installed protocols
  kBefore,      // start just before `file`
  kAfter,       // start just after `file`
};

struct DependencyExpression {
  DependencyKind kind = DependencyKind::kExpression;
  bool scheduleOnRequest = false;  // SOR: wait for a request as well as for the program
  EFI_GUID file{};                 // kBefore, kAfter
  std::vector<uint8_t> program;    // kExpression: the opcodes after SOR, END included
  size_t trailing = 0;             // bytes after END
};

// Checks a DXE_DEPEX section body. False with `reason` naming the offset and the fault.
bool ParseDependencyExpression(const uint8_t *data, size_t size, DependencyExpression *out, std::string *reason);

// The value of a checked kExpression program; `installed` answers each PUSH. When
// `absent` is given it receives, once each and in program order, the pushed protocols
// that were not installed: what the driver still waits for.
bool EvaluateDependencyExpression(const DependencyExpression &expression,
                                  const std::function<bool(const EFI_GUID &)> &installed,
                                  std::vector<EFI_GUID> *absent = nullptr);

// One line per opcode ("PUSH HiiDatabase", "AND", "END"): protocols by their names
// (ProtocolName), BEFORE and AFTER files through `fileName` when given, else as GUIDs.
// A malformed body lists what it holds up to the fault, then "malformed: <reason>";
// bytes after END are counted on a last line.
std::vector<std::string> DecodeDependencyExpression(
    const uint8_t *data, size_t size, const std::function<std::string(const EFI_GUID &)> &fileName = nullptr);

// Compiles a dependency description into a section body. The description:
//
//   # comment to the end of the line
//   [SOR] <expression>         with  <expression> := <term> { OR <term> }
//   BEFORE <file>                    <term>       := <factor> { AND <factor> }
//   AFTER <file>                     <factor>     := NOT <factor> | ( <expression> )
//                                                  | TRUE | FALSE | <protocol>
//
// A <protocol> is a name ProtocolName knows (HiiDatabase, PcdNative, VariableArch, ...)
// or a GUID in registry form; a <file> is a GUID or a name `fileByName` resolves.
// Keywords are upper case. False with `error` saying what is wrong and where.
bool CompileDependencyDescription(const std::string &text,
                                  const std::function<bool(const std::string &, EFI_GUID *)> &fileByName,
                                  std::vector<uint8_t> *out, std::string *error);

}  // namespace vesk::host
