// The form browser's first stage: what it holds of the form sets it shows. The open
// form sets (each parsed, with its strings in the display language, its edit buffers
// and the forms the user went through), the chooser of form sets, and what the user is
// doing (browsing, typing a value, choosing an option, reading a message).
//
// Everything here is plain data and the queries over it: which statements show, stand
// grayed or can be selected (their suppress-if and gray-out-if conditions over the
// current values, acting when TRUE), and where the selection goes. No driver is called,
// so a state can be built by hand and handed to the view or the input stage alone. The
// engine (form-engine.h) is what fills it from the drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/browser/edit-buffers.h"
#include "host/ifr/ifr-parser.h"
#include "uefi/hii-config-access.h"

namespace vesk::host::browser {

inline constexpr size_t kNoSelection = static_cast<size_t>(-1);

// One form the user entered, in the order they went.
struct Visit {
  EFI_FORM_ID formId = 0;
  size_t selected = kNoSelection;  // statement index in the form
  size_t top = 0;                  // first statement drawn
  // The callback questions sent FORM_OPEN since the form was entered: each gets it
  // once, however often the form is read again under the user.
  std::vector<EFI_QUESTION_ID> opened;
};

// One open form set. Form sets stack up as references lead into other form sets.
struct OpenFormSet {
  EFI_HII_HANDLE hii = nullptr;
  EFI_GUID formSetGuid{};
  IfrFormSet formSet;
  // The texts of the string ids the form set names, in the display language; an id
  // missing here shows empty (one language per package list, no fallback).
  std::map<EFI_STRING_ID, std::u16string> strings;
  EditBuffers buffers;  // the stores' edit buffers and the values of questions without storage
  std::vector<Visit> history;

  // What the engine keeps to reach the driver.
  std::string language;
  std::vector<std::vector<uint8_t>> formsPackages;  // as parsed, to notice updates
  std::vector<uint8_t> exported;                    // the whole list as last read
  EFI_HANDLE driverHandle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = nullptr;
  std::vector<uint8_t> devicePath;  // empty when the handle has none: no storage can be routed
  bool loaded = false;              // stores read: BrowserCallback may serve them
  bool reconnect = false;           // a reconnect is due when the user leaves

  // The form on show (the last one entered), or null.
  const IfrForm *CurrentForm() const;
  // The selected statement of the form on show, or null.
  const IfrStatement *Selected() const;
  std::u16string Text(EFI_STRING_ID id) const;
  // Puts the selection of the form on show where ChooseSelection says.
  void FixSelection(EFI_QUESTION_ID preferred);
};

enum class Mode : uint8_t { kBrowse, kEdit, kOptions, kMessage, kConfirmLeave, kChooser };

// A form set SendForm may show.
struct Candidate {
  EFI_HII_HANDLE hii = nullptr;
  EFI_GUID guid{};
  std::u16string title;
};

struct FormState {
  std::vector<std::unique_ptr<OpenFormSet>> sessions;  // the one on show last
  std::vector<Candidate> candidates;                   // more than one: the chooser
  size_t chooserSelected = 0;
  Mode mode = Mode::kBrowse;
  std::u16string editText;    // kEdit: what the user typed so far
  size_t optionSelected = 0;  // kOptions: index among the visible options
  std::u16string message;     // kMessage: popup text
  bool messageIsError = false;
  std::u16string status;  // one-line notice until the next key

  OpenFormSet *Top() { return sessions.empty() ? nullptr : sessions.back().get(); }
  const OpenFormSet *Top() const { return sessions.empty() ? nullptr : sessions.back().get(); }
  void ShowMessage(const std::u16string &text, bool error);
};

// ---- Conditions ------------------------------------------------------------------------

// Whether one of q's conditions of this kind holds; questions named by a condition are
// looked up anywhere in the form set.
bool ConditionHolds(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q, IfrConditionKind kind);

bool Visible(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);
bool Grayed(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);

// True for a question with storage whose value the browser does not hold: a store it
// could not read (a form set without a device path has none it can route), a kind it
// does not keep, or a field outside its store. Such a value shows as unknown and
// cannot be changed.
bool ValueUnavailable(const EditBuffers &values, const IfrStatement &q);

// A question the cursor may rest on: visible, not grayed, not read-only, its value
// available, of a kind the browser edits or follows.
bool Selectable(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);

// q's options whose own conditions leave them shown, in order.
std::vector<const IfrOption *> VisibleOptions(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);

// ---- Selection -------------------------------------------------------------------------

// The statement index to select on `form`: the question `preferred` when it is there and
// selectable, else `current` when it still is, else the nearest selectable statement
// after `current`, else before it; kNoSelection when nothing on the form is selectable.
size_t ChooseSelection(const IfrFormSet &set, const EditBuffers &values, const IfrForm &form, size_t current,
                       EFI_QUESTION_ID preferred);

}  // namespace vesk::host::browser
