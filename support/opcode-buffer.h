// Growable IFR buffers for form content built at run time, and the splice of such content
// into a registered forms package between two label opcodes.
//
// A buffer is created, filled with append operations, handed to UpdateFormBetweenLabels
// and freed by whoever created it. Every append returns a pointer to the new opcode inside
// the buffer, valid until the next append (growth moves the bytes), or null when the
// buffer cannot grow; a failed append leaves the buffer exactly as it was.
#pragma once

#include "uefi/base.h"
#include "uefi/hii-package.h"
#include "uefi/ifr.h"
#include "uefi/status.h"

// A new buffer holds this many bytes; a buffer that must grow by n bytes grows by
// n + OPCODE_BUFFER_STEP, so that a run of small appends reallocates rarely.
#define OPCODE_BUFFER_STEP ((UINT64)512)

struct OpCodeBuffer {
  UINT8 *Bytes;     // the opcodes, packed back to back
  UINT64 Capacity;  // allocated size of Bytes
  UINT64 Used;      // bytes filled; the next opcode goes to Bytes + Used
};

// A new empty buffer with Capacity OPCODE_BUFFER_STEP, or null when the pool refuses.
OpCodeBuffer *OpCodeBufferCreate();
// Pointer to Size fresh bytes at the end of the buffer (Used grows by Size), or null when
// the buffer cannot grow; then Bytes, Capacity and Used are unchanged. Bytes gained by
// growth are zero; bytes reserved within the existing capacity are not cleared.
UINT8 *OpCodeBufferReserve(OpCodeBuffer *Buffer, UINT64 Size);
// Frees Bytes and the record. A null buffer is ignored.
VOID OpCodeBufferFree(OpCodeBuffer *Buffer);

// 21 bytes: EFI_IFR_GUID carrying LABEL_EXTENSION_GUID, label kind 0 and Number.
UINT8 *AppendLabelOpCode(OpCodeBuffer *Buffer, UINT16 Number);
// 14 bytes: EFI_IFR_CHECKBOX on a buffer varstore.
UINT8 *AppendCheckBoxOpCode(OpCodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckBoxFlags);
// 8 bytes: EFI_IFR_TEXT.
UINT8 *AppendTextOpCode(OpCodeBuffer *Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo);
// 15 bytes: EFI_IFR_ACTION with no varstore (varstore id and info both 0).
UINT8 *AppendActionOpCode(OpCodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                          UINT8 QuestionFlags, EFI_STRING_ID QuestionConfig);
// A cross-reference into another form set: EFI_IFR_REF3 (33 bytes) when DevicePath is 0,
// else EFI_IFR_REF4 (35 bytes). Question id, varstore, flags, form id and the question to
// select are all 0.
UINT8 *AppendGotoOpCode(OpCodeBuffer *Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, const EFI_GUID *FormSetGuid,
                        EFI_STRING_ID DevicePath);
// EFI_IFR_ONE_OF (26 bytes, scope open, 32-bit minimum, maximum and step all 0), then the
// Used bytes of Options unchanged, then EFI_IFR_END. Options is only read. The whole run
// is reserved at once; the result points at the one-of opcode.
UINT8 *AppendOneOfOpCode(OpCodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                         EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 OneOfFlags,
                         const OpCodeBuffer *Options);
// 10 bytes: EFI_IFR_ONE_OF_OPTION with a 32-bit value.
UINT8 *AppendOneOfOptionOpCode(OpCodeBuffer *Buffer, EFI_STRING_ID StringId, UINT8 OptionFlags, UINT32 Value);
// 2 bytes: EFI_IFR_END.
UINT8 *AppendEndOpCode(OpCodeBuffer *Buffer);

// Exports the package list of HiiHandle, replaces the opcodes strictly between two labels
// in form FormId of form set FormSetGuid, and writes the list back with UpdatePackageList.
//
// The first opcode of Start is the start label to look for and the rest of Start the new
// content. With End, its first opcode is the end label, and what lay between the labels is
// dropped; without End, nothing is dropped and the content goes right after the start
// label. Only the first forms package holding the labels is rebuilt.
//
// Results: the error of the size probe (a probe that succeeds exported nothing: then
// EFI_NOT_FOUND), or of the second export; EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER
// when Start (or End, when given) does not begin with a whole opcode; EFI_BAD_BUFFER_SIZE
// when the new list would not fit its 32-bit length; EFI_NOT_FOUND when no forms package
// holds the labels in that form (a rebuilt package that would outgrow its 24-bit length
// counts as not holding them); else the status of UpdatePackageList. On every failure the
// registered list is left as it was. The exported list is never trusted: a package or an
// opcode whose length is too small or runs past its container ends the walk of its
// container (an unwalked package is kept byte for byte).
EFI_STATUS UpdateFormBetweenLabels(EFI_HII_HANDLE HiiHandle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                   const OpCodeBuffer *Start, const OpCodeBuffer *End);
