// Platform faults: rule breaks a driver commits that firmware would assert on or crash
// over. They are collected per platform and, when nobody took them, handed to the
// process's fault sink (host/machine/machine.h) as the platform goes; the default sink
// reports them through the one fault report of every host build (support/fault-report.h).
#include "host/core/core.h"
#include "host/helpers/names.h"
#include "host/machine/machine.h"

namespace vesk::host {

std::string TplText(EFI_TPL tpl) {
  const char *name = TplName(tpl);
  return name != nullptr ? name : "reserved level " + std::to_string(tpl);
}

namespace internal {

void Core::Fault(const std::string &text) { faults.push_back(text); }

bool Core::CheckLevel(const char *service, LevelRule rule) {
  if (rule.below ? currentTpl < rule.limit : currentTpl <= rule.limit) return true;
  Fault(std::string(service) + " called at " + TplText(currentTpl) + (rule.below ? ", not below " : ", above ") +
        TplText(rule.limit));
  return false;
}

void CheckServiceLevel(const char *service, LevelRule rule) {
  if (Platform *platform = Platform::Current()) platform->core().CheckLevel(service, rule);
}

void Core::CheckReturnLevel(EFI_TPL calledAt, const char *what) {
  if (currentTpl == calledAt) return;
  Fault(std::string(what) + " was called at " + TplText(calledAt) + " and returned at " + TplText(currentTpl));
  if (currentTpl > calledAt) {
    Restore(calledAt);
  } else {
    currentTpl = calledAt;
  }
}

void HandOverFaults(Core &c) {
  std::vector<std::string> left = std::move(c.faults);
  c.faults.clear();
  for (const std::string &fault : left) HandToFaultSink(fault);
}

}  // namespace internal

void Platform::ReportFault(const std::string &fault) { core_->Fault(fault); }

const std::vector<std::string> &Platform::Faults() const { return core_->faults; }

std::vector<std::string> Platform::TakeFaults() {
  std::vector<std::string> taken = std::move(core_->faults);
  core_->faults.clear();
  return taken;
}

void Platform::CheckReturnLevel(EFI_TPL calledAt, const char *what) { core_->CheckReturnLevel(calledAt, what); }

}  // namespace vesk::host
