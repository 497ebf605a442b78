// How the trace shows the calls an image makes to a form browser's members: one table for
// every instance of the protocol (the browser's own, and the test instance that serves
// uncommitted storage), so the two trace a call alike.
#pragma once

#include "host/core/member-trace.h"

namespace vesk::host::browser_hii {

inline constexpr internal::MemberTrace kSendForm =
    internal::Member("FormBrowser2.SendForm", internal::TraceResult::kStatus,
                     {{"This", internal::TraceKind::kPointer},
                      {"Handle", internal::TraceKind::kPointer},
                      {"HandleCount", internal::TraceKind::kCount},
                      {"FormSetGuid", internal::TraceKind::kGuid},
                      {"FormId", internal::TraceKind::kCount},
                      {"ScreenDimensions", internal::TraceKind::kPointer},
                      {"ActionRequest", internal::TraceKind::kCountOut}});
inline constexpr internal::MemberTrace kBrowserCallback =
    internal::Member("FormBrowser2.BrowserCallback", internal::TraceResult::kStatus,
                     {{"This", internal::TraceKind::kPointer},
                      {"ResultsDataSize", internal::TraceKind::kCountInOut},
                      {"ResultsData", internal::TraceKind::kPointer},
                      {"RetrieveData", internal::TraceKind::kBool},
                      {"VariableGuid", internal::TraceKind::kGuid},
                      {"VariableName", internal::TraceKind::kString}});

}  // namespace vesk::host::browser_hii
