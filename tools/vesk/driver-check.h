// vesk check: a DXE driver image put through the strict platform, and what the image
// file itself shows.
//
// Each image runs in a machine of its own (host/machine/machine.h) on the sample platform
// and its devices: it is loaded, started, every controller is connected, each form set
// it publishes is opened once in the form browser (FORM_OPEN, RETRIEVE, then left), the
// controllers it bound are disconnected and the image is unloaded where it has an unload
// handler. Every platform fault raised on the way is a broken rule, whatever rule it is,
// so a rule the platform learns joins the report by itself; so are pool blocks the image
// still owns once it is gone. A crash of the machine (a write to the image's code, a
// wild pointer) ends the run and is reported with the step it happened in.
//
// What could not be checked is said: an image that does not load or start, a binding
// that takes no controller of the sample platform, an image without an unload handler,
// a disassembler that is not installed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/vesk/image-inspection.h"

namespace vesk::tool {

// One rule broken. `check` names the kind ("platform", "pool", "sections", "imports",
// "instructions", "relocations", "format", "subsystem", "load", "entry", "forms",
// "disconnect", "unload", "machine"); `step` when on the platform it happened ("entry
// point", "connect", "form set GUID", "disconnect", "unload"; empty for the file).
struct CheckFinding {
  std::string check;
  std::string step;
  std::string text;  // what happened: the service, the level or address, the handle
  std::string rule;  // what the rule says
};

struct CheckReport {
  std::string path;  // the file given
  std::string name;  // the image's name: the file's stem, or the volume file's name
  std::vector<uint8_t> bytes;
  bool isImage = false;  // the bytes are a PE image (else `notImage` says why)
  std::string notImage;
  ImageInspection image;
  bool instructionsScanned = false;
  size_t instructionsListed = 0;

  // On the platform.
  bool ran = false;  // a machine ran it
  std::string loadStatus;
  std::string entryStatus;
  std::vector<std::string> installed;    // "EFI_DRIVER_BINDING_PROTOCOL on the image handle"
  size_t bindings = 0;                   // driver bindings the image published
  std::vector<std::string> controllers;  // controllers its bindings started, by device path
  std::vector<std::string> formSets;     // "GUID \"title\"", each opened once
  bool hasUnload = false;
  std::string unloadStatus;

  std::vector<CheckFinding> broken;
  std::vector<std::string> notChecked;  // a check that could not be made, and why
};

struct CheckOptions {
  std::string pcdDir;   // the PCD hand-off of the sample platform (pei.bin, pei-full.bin)
  std::string objdump;  // llvm-objdump to use; empty: no instruction scan
};

// The reports of the images in `path`: one for a PE image, one per driver file for a
// firmware volume, those of the volumes nested in it included (each loaded from its
// volume, as dispatch loads it). A Failure when
// the file cannot be read, or is a volume that cannot be walked.
host::Result<std::vector<CheckReport>> CheckFile(const std::string &path, const CheckOptions &options);

// The report as text, one finding a line, and as JSON.
std::string CheckReportText(const CheckReport &report);
nlohmann::json CheckReportJson(const CheckReport &report);

// What the rule a platform fault broke says, from the fault's own words; empty when it
// is not one the table knows (the fault's text says what happened either way).
std::string RuleOfFault(const std::string &fault);

}  // namespace vesk::tool
