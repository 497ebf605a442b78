// vesk hii: what a driver's HII package lists hold, as text a person reads (form sets,
// forms, questions with their storage, ranges, options, defaults and conditions, the
// strings of each language) or as JSON, and a form drawn as the browser shows it.
//
// The decoding is the platform's own: package lists are checked and split as the HII
// database checks them, forms are read by the browser's IFR parser and strings by the
// string-package decoder, and a screen is drawn by the form browser itself. A list the
// database would refuse is refused here with the same reason and where it lies.
// hii-dump.cpp reads and prints; hii-run.cpp runs images and draws forms in machines.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/helpers/result.h"

namespace vesk::tool {

struct PackageListSource {
  std::vector<uint8_t> bytes;  // the whole list: header, packages, end package
  std::string origin;          // "file offset 0", "registered at start on the image handle"
};

// The package lists of a file that holds them back to back (one, or as an export of
// several writes them). A Failure (EFI_VOLUME_CORRUPTED) naming the file offset and the
// reason for the first list that would be refused.
host::Result<std::vector<PackageListSource>> ReadPackageListFile(const std::vector<uint8_t> &bytes);

struct HiiImageOptions {
  std::string pcdDir;  // the sample platform's PCD hand-off
  // When set, the form to draw: its id (decimal or 0x hex) or its title; `formSet`
  // (a GUID, optional) picks the form set when several have such a form.
  std::string screenForm;
  std::string formSet;
  std::string language;  // platform language for the screen; empty: the platform's default
};

struct HiiImageResult {
  std::vector<PackageListSource> lists;
  std::string screen;  // with screenForm: the form as drawn, one line a row
  std::vector<std::string> notes;
};

// Runs the image on the sample platform (in a machine: loaded, started, every controller
// connected) and takes the package lists it registered. With screenForm, draws that form
// through the form browser, its driver answering as on a boot. A Failure when the image
// does not load or start, when it registers no package list, or when the form is not
// found.
host::Result<HiiImageResult> PackageListsOfImage(const std::vector<uint8_t> &image, const std::string &name,
                                                 const HiiImageOptions &options);

// Draws a form of `lists` (registered on a platform with no driver behind them: values
// read as unavailable, "[?]"). Failure when the form is not found.
host::Result<std::string> DrawFormOfLists(const std::vector<PackageListSource> &lists, const HiiImageOptions &options);

// The lists as text and as JSON.
std::string HiiText(const std::vector<PackageListSource> &lists);
nlohmann::json HiiJson(const std::vector<PackageListSource> &lists);

}  // namespace vesk::tool
