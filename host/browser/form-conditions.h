// Which statements of a form set show, stand grayed and can be selected: their
// suppress-if and gray-out-if conditions evaluated over the form set's current values
// (a condition acts when its expression is TRUE). No driver is called.
#pragma once

#include <vector>

#include "host/browser/edit-buffers.h"
#include "host/ifr/ifr-parser.h"

namespace vesk::host::browser {

// Whether one of q's conditions of this kind holds; questions named by a condition are
// looked up anywhere in the form set.
bool ConditionHolds(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q, IfrConditionKind kind);

bool Visible(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);
bool Grayed(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);

// A question the cursor may rest on: visible, not grayed, not read-only, of a kind the
// browser edits or follows.
bool Selectable(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);

// q's options whose own conditions leave them shown, in order.
std::vector<const IfrOption *> VisibleOptions(const IfrFormSet &set, const EditBuffers &values, const IfrStatement &q);

}  // namespace vesk::host::browser
