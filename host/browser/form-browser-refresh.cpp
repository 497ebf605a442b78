// Form browser: reading read-only values again after a save. A driver often shows what
// it derives from its settings (the stored choice as text, a status) in read-only
// questions; what it derives from a save only shows once the browser asks again.
#include <algorithm>
#include <utility>

#include "host/browser/form-browser-hii.h"
#include "host/browser/form-browser-internal.h"
#include "host/core/platform.h"

namespace vesk::host {

using namespace browser;
namespace hii = browser_hii;

namespace {

bool ReadOnly(const IfrStatement &q) { return q.isQuestion && (q.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0; }

// The current configuration of a response, without the alternatives after it.
std::u16string CurrentOnly(const std::u16string &response) {
  size_t next = response.find(u"&GUID=");
  return next == std::u16string::npos ? response : response.substr(0, next);
}

}  // namespace

// The driver is asked through configuration routing, so what this needs across that call
// lives in the State (a driver may reset the platform from anywhere).
void FormBrowser::State::RefreshReadOnly(Session &s) {
  readOnlyFields.clear();
  for (const IfrForm &form : s.formSet.forms) {
    for (const IfrStatement &q : form.statements) {
      if (!ReadOnly(q) || !s.buffers.Holds(q)) continue;
      readOnlyFields[q.varStoreId].emplace_back(q.varOffset, QuestionStorageWidth(q));
    }
  }
  for (auto &[id, ranges] : readOnlyFields) {
    Storage &st = s.buffers.stores.at(id);
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    std::optional<std::vector<uint8_t>> fresh;
    if (st.store.kind == IfrVarStore::kBuffer) {
      readOnlyRequest = hii::ConfigHdr(st.store.guid, st.store.name, s.devicePath);
      for (const auto &[offset, width] : ranges) {
        readOnlyRequest += u"&OFFSET=" + hii::HexText(offset) + u"&WIDTH=" + hii::HexText(width);
      }
      EFI_STATUS ignored = EFI_SUCCESS;
      std::optional<std::u16string> response = hii::ExtractConfig(readOnlyRequest, &ignored);
      // A driver that cannot answer now leaves the values as they were shown.
      if (response) {
        fresh = st.current;
        if (hii::ConfigToBlock(CurrentOnly(*response), &*fresh) != EFI_SUCCESS) fresh.reset();
      }
    } else if (st.store.kind == IfrVarStore::kEfiVariable) {
      std::u16string name(st.store.name.begin(), st.store.name.end());
      std::vector<uint8_t> data;
      if (platform.FetchVariable(name, st.store.guid, &data)) {
        fresh = st.current;
        std::copy_n(data.begin(), std::min(data.size(), fresh->size()), fresh->begin());
      }
    }
    if (!fresh) continue;
    // Only the read-only fields: any other field keeps what the user has pending.
    for (const auto &[offset, width] : ranges) {
      std::copy_n(fresh->begin() + offset, width, st.current.begin() + offset);
      std::copy_n(fresh->begin() + offset, width, st.original.begin() + offset);
    }
  }
  readOnlyFields.clear();
}

}  // namespace vesk::host
