// Where the cursor rests on a form: the selection kept across redraws, callbacks and
// re-read forms. No driver is called.
#pragma once

#include <cstddef>

#include "host/browser/edit-buffers.h"
#include "host/ifr/ifr-parser.h"

namespace vesk::host::browser {

inline constexpr size_t kNoSelection = static_cast<size_t>(-1);

// The statement index to select on `form`: the question `preferred` when it is there and
// selectable, else `current` when it still is, else the nearest selectable statement
// after `current`, else before it; kNoSelection when nothing on the form is selectable.
size_t ChooseSelection(const IfrFormSet &set, const EditBuffers &values, const IfrForm &form, size_t current,
                       EFI_QUESTION_ID preferred);

}  // namespace vesk::host::browser
