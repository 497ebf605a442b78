/*
 * Turns the result of a firmware volume walk into the text and the JSON shown by the list command.
 * FormatFlashImage and FlashImageJson go through the image's volumes and pass each walk to
 * FormatVolume or VolumeJson, which recurse into volumes held by sections. Both forms take
 * dependency expressions and the a priori list from DecodeDispatch and the accept-or-refuse answer
 * from LoaderVerdict, so they agree on the facts. A Frame travels along the recursion and turns
 * volume-relative offsets into image offsets, or marks them as lying in decoded data. The walks
 * are read and not changed.
 */
#include "tools/vesk/fv-layout.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "host/dxe/dependency.h"
#include "host/helpers/names.h"
#include "host/helpers/records.h"
#include "host/pi/firmware-volume.h"
#include "support/memory.h"
#include "uefi/pi-dependency.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::tool {

using host::FlashImage;
using host::FlashVolume;
using host::FvEncapsulation;
using host::FvWalk;
using host::FvWalkFile;
using host::FvWalkSection;

namespace {

// digits is a minimum width filled with zeros: Hex(0x48) gives "0x48" and Hex(0x48, 4) gives
// "0x0048". A full 64-bit value needs 19 bytes with the prefix and terminator, so it fits the
// buffer.
std::string Hex(uint64_t v, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return text;
}

// "0x6E44 (28228)": sizes in hex, as offsets are, and in decimal.
std::string Size(uint64_t v) { return Hex(v) + " (" + std::to_string(v) + ")"; }

std::string FileSystemName(const EFI_GUID &guid) {
  if (GuidEquals(guid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) return "FFS2";
  if (GuidEquals(guid, EFI_FIRMWARE_FILE_SYSTEM3_GUID)) return "FFS3";
  return "unknown file system";
}

// An empty string means the GUID has no name here; callers then leave the name out and show the
// GUID alone.
std::string GuidSectionName(const EFI_GUID &guid) {
  if (GuidEquals(guid, EFI_LZMA_CUSTOM_DECOMPRESS_GUID)) return "LZMA";
  if (GuidEquals(guid, EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID)) return "CRC32";
  return "";
}

// What the DXE dispatcher reads, decoded for one volume: each file's dependency
// expressions and the a priori file's list. Files are named by GUID and, where the
// volume has one, by user-interface name.
struct DispatchFacts {
  // Both indexes are positions in FvWalk::files and in that file's sections, so the facts fit just
  // the walk they were decoded from. A file with a malformed a priori list appears in
  // aprioriProblem and not in apriori.
  std::map<std::pair<size_t, size_t>, std::vector<std::string>> expressions;  // (file, section) -> opcodes
  std::map<size_t, std::vector<std::string>> apriori;                         // file -> names
  std::map<size_t, std::string> aprioriProblem;
};

// Runs in two passes: the first collects the names of all files, the second decodes. An expression
// or list may refer to a file stored later in the volume, so the names have to be complete first.
DispatchFacts DecodeDispatch(const FvWalk &w) {
  DispatchFacts facts;
  std::unordered_map<std::string, std::string> uiNames;  // GUID text -> UI name, first live file first
  // emplace does not overwrite, so when several files share a GUID the name of the first one with
  // a name is kept.
  for (const FvWalkFile &f : w.files)
    if (!f.uiName.empty()) uiNames.emplace(host::GuidText(f.name), f.uiName);
  // Gives "GUID name" for a file of this volume that has a name and the bare GUID otherwise, for
  // instance for a file in another volume.
  auto fileName = [&uiNames](const EFI_GUID &guid) {
    std::string text = host::GuidText(guid);
    auto found = uiNames.find(text);
    return found != uiNames.end() ? text + " " + found->second : text;
  };
  for (size_t i = 0; i < w.files.size(); ++i) {
    const FvWalkFile &f = w.files[i];
    for (size_t j = 0; j < f.sections.size(); ++j) {
      // Other dependency section types, such as those shown as PEI_DEPEX and MM_DEPEX, are listed
      // without their opcodes.
      if (f.sections[j].type != EFI_SECTION_DXE_DEPEX) continue;
      auto body = w.Body(f.sections[j]);
      facts.expressions[{i, j}] = host::DecodeDependencyExpression(body.data(), body.size(), fileName);
    }
    // A file is taken for the a priori file by its GUID alone; its type and content are checked
    // after that, so a wrong one is reported and not passed over.
    if (!GuidEquals(f.name, EFI_APRIORI_GUID)) continue;
    const FvWalkSection *raw = nullptr;
    // Takes the first RAW section in list order, which may lie inside an encapsulation; later ones
    // are ignored.
    for (const FvWalkSection &s : f.sections)
      if (s.type == EFI_SECTION_RAW && raw == nullptr) raw = &s;
    if (f.type != EFI_FV_FILETYPE_FREEFORM) {
      facts.aprioriProblem[i] = "not a FREEFORM file";
    } else if (raw == nullptr) {
      facts.aprioriProblem[i] = "no RAW section";
    } else {
      auto list = w.Body(*raw);
      // A GUID is 16 bytes: a 48-byte list holds three names, while a 40-byte one leaves 8 over
      // and is reported as malformed. The check also keeps the loop below from reading past the
      // end of the list.
      if (list.size() % sizeof(EFI_GUID) != 0) {
        facts.aprioriProblem[i] = "the list is " + std::to_string(list.size()) + " bytes, not a whole number of GUIDs";
      } else {
        // Indexing the map creates the entry even when the list is empty, so an empty a priori
        // file is shown with 0 drivers instead of not being mentioned.
        std::vector<std::string> &names = facts.apriori[i];
        for (size_t at = 0; at < list.size(); at += sizeof(EFI_GUID))
          names.push_back(fileName(host::ReadRecord<EFI_GUID>(list.data() + at)));
      }
    }
  }
  return facts;
}

// The expected value is printed just for a mismatch, for example "0x3C INVALID (0x3D expected)".
// Validity is passed in and not worked out from the two values.
std::string Checksum8(uint8_t stored, uint8_t expected, bool valid) {
  return Hex(stored, 2) + (valid ? " valid" : " INVALID (" + Hex(expected, 2) + " expected)");
}

std::string DataCheck(const FvWalkFile &f) {
  // A file without a data checksum must carry the fixed byte 0xAA in that field, so even then
  // there is something to be valid or not.
  if (f.dataChecksummed)
    return "data checksum " + Checksum8(f.dataChecksum, f.dataChecksumExpected, f.dataChecksumValid);
  return f.dataChecksumValid ? "data unchecked (0xAA)"
                             : "data checksum byte " + Hex(f.dataChecksum, 2) + " INVALID (0xAA expected)";
}

// Where a volume's offsets count from: the image (a volume of the image, or one nested
// in a section that lies in the volume as it is), or the data decoded from an
// encapsulation (a volume nested in a section inside it).
struct Frame {
  // Added to the offsets a walk reports, which count from the volume's own start. When decoded is
  // true the sum is a position in the decoded data and cannot be used as an offset into the image
  // file.
  uint64_t base = 0;
  bool decoded = false;

  // "offset 0x48" or "decoded offset 0x48"
  std::string Offset(uint64_t at) const { return (decoded ? "decoded offset " : "offset ") + Hex(base + at); }
  // after "at": "0x48" or "decoded offset 0x48"
  std::string At(uint64_t at) const { return decoded ? "decoded offset " + Hex(base + at) : Hex(base + at); }
  // JSON uses a different key for each case, so a script cannot mistake a decoded position for one
  // in the image.
  const char *Key() const { return decoded ? "decoded_offset" : "offset"; }

  // The frame of the volume a FIRMWARE_VOLUME_IMAGE section holds.
  Frame Nested(const FvWalkSection &s) const {
    // A nested volume starts where the section's body starts, after its header. In a volume at
    // 0x1000, a stream 0 section at 0x48 with a 4-byte header gives base 0x104C. If the section
    // lies in a decoded stream, its offset already counts from that data, so the outer base is
    // dropped and decoded becomes true. Once set, decoded stays true for volumes further in.
    const uint64_t body = s.offset + s.headerSize;
    return s.stream == 0 ? Frame{base + body, decoded} : Frame{body, true};
  }
};

// Where a section lies: in its volume's frame, or in the data decoded from an encapsulation.
std::string SectionAt(const FvWalkSection &s, const Frame &frame) {
  // Stream 0 is the volume's own data, so the frame applies. Other streams start at 0, and adding
  // the base to them would give a meaningless number.
  return s.stream == 0 ? frame.Offset(s.offset) : "decoded offset " + Hex(s.offset);
}

// An empty result means the section is not an encapsulation, and FormatVolume then prints no extra
// line.
std::string EncapsulationText(const FvWalk &w, const FvWalkSection &s) {
  if (s.type != EFI_SECTION_COMPRESSION && s.type != EFI_SECTION_GUID_DEFINED) return "";
  std::string text;
  if (s.type == EFI_SECTION_COMPRESSION) {
    text = s.compressionType == EFI_NOT_COMPRESSED         ? "not compressed"
           : s.compressionType == EFI_STANDARD_COMPRESSION ? "EFI standard compression"
                                                           : "compression type " + std::to_string(s.compressionType);
    text += ", " + std::to_string(s.declaredSize) + " bytes uncompressed";
  } else {
    std::string known = GuidSectionName(s.guid);
    text = host::GuidText(s.guid) + (known.empty() ? "" : " (" + known + ")") + ", data at " + Hex(s.dataOffset) +
           ", attributes " + Hex(s.guidAttributes, 4);
    // The CRC fields are read just when the walk checked them. The mismatch text shows the
    // computed value next to the stored one.
    if (s.crcChecked)
      text += ", CRC32 " + Hex(s.crcStored, 8) + (s.crcValid ? " valid" : " INVALID (" + Hex(s.crcComputed, 8) + ")");
  }
  // childStream is used as an index just in the decoded case, where a stream was produced for this
  // section. The undecodable case explains itself through note, and the rest need no addition.
  switch (s.encapsulation) {
    case FvEncapsulation::kDecoded:
      text += ", decoded to " + Size(w.streams[s.childStream].size());
      break;
    case FvEncapsulation::kNotDecodable:
      text += ": " + s.note;
      break;
    default:
      break;
  }
  return text;
}

const char *EncapsulationName(FvEncapsulation e) {
  switch (e) {
    case FvEncapsulation::kStored:
      return "stored";
    case FvEncapsulation::kDecoded:
      return "decoded";
    case FvEncapsulation::kNotDecodable:
      return "not decodable";
    default:
      return "none";
  }
}

// One volume, each line after `pad`; a volume a FIRMWARE_VOLUME_IMAGE section holds is
// shown right under its section, indented past it.
void FormatVolume(const FvWalk &v, const Frame &frame, const std::string &pad, std::string &o) {
  // The fixed buffer is for the lines made of GUIDs, numbers and short type names, whose length is
  // bounded. Text from the image, such as file names and section text, is appended to o directly.
  char line[512];
  // Without a readable header the other fields mean nothing, so the first problem is shown and the
  // function stops. This relies on an unreadable walk having at least one problem recorded.
  if (!v.headerReadable) {
    o += pad + "Volume at " + frame.At(0) + ": " + v.problems.front().text + ", not read\n";
    return;
  }
  std::snprintf(line, sizeof line, "Volume %s (%s)  %s  size %s  header %s  blocks %llu x %s\n",
                host::GuidText(v.fileSystem).c_str(), FileSystemName(v.fileSystem).c_str(), frame.Offset(0).c_str(),
                Size(v.length).c_str(), Hex(v.headerLength).c_str(), static_cast<unsigned long long>(v.blockCount),
                Hex(v.blockSize).c_str());
  o += pad + line;
  o += pad + "  header checksum " + Hex(v.checksum, 4) +
       (v.headerChecksumValid ? " valid" : " INVALID (" + Hex(v.checksumExpected, 4) + " expected)") + ", attributes " +
       Hex(v.attributes, 8) + ", erase polarity " + ((v.attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? "1" : "0") + "\n";
  if (v.named)
    o += pad + "  name " + host::GuidText(v.name) + " (extension header at " + frame.At(v.extensionHeaderOffset) +
         ", " + std::to_string(v.extensionHeaderSize) + " bytes)\n";
  o += pad + "  " + std::to_string(v.files.size()) + " files, free space " + Size(v.freeSize) + " at " +
       frame.At(v.freeOffset) + (v.freeSpaceErased ? "" : " (not all erased)") + "\n";
  if (v.unparsedSize != 0)
    o += pad + "  unparsed data " + Size(v.unparsedSize) + " at " + frame.At(v.unparsedOffset) + ": " + v.endReason +
         "\n";

  // Decoded for each volume on its own, so a nested volume resolves names among its own files and
  // not those of the volume around it.
  DispatchFacts facts = DecodeDispatch(v);
  for (size_t i = 0; i < v.files.size(); ++i) {
    const FvWalkFile &f = v.files[i];
    // A name has no length limit: it is not formatted into `line`.
    o += "\n" + pad + host::GuidText(f.name) + "  " + FileTypeName(f.type) + "  " +
         (f.uiName.empty() ? "-" : f.uiName) + "\n";
    std::snprintf(line, sizeof line, "  %s  size %s  header %s  attributes %s  state %s\n",
                  frame.Offset(f.offset).c_str(), Size(f.size).c_str(), Hex(f.headerSize).c_str(),
                  Hex(f.attributes, 2).c_str(), FileStateName(f.state).c_str());
    o += pad + line;
    o += pad + "  header checksum " + Checksum8(f.headerChecksum, f.headerChecksumExpected, f.headerChecksumValid) +
         ", " + DataCheck(f) + "\n";
    if (f.holdsExtensionHeader) o += pad + "  holds the volume's extension header\n";
    for (size_t j = 0; j < f.sections.size(); ++j) {
      const FvWalkSection &s = f.sections[j];
      // Two more columns for each level of encapsulation: a section at depth 0 is indented by 4
      // after pad, one at depth 2 by 8. The sections are a flat list, so this indentation is what
      // shows the nesting.
      std::string indent = pad + std::string(4 + 2 * s.depth, ' ');
      std::string encapsulation = EncapsulationText(v, s);
      std::string type = SectionTypeName(s.type);
      // Pads the type to 16 columns to line up what follows. The max is needed because resize
      // would otherwise cut longer names: "FIRMWARE_VOLUME_IMAGE" has 21 characters.
      type.resize(std::max<size_t>(type.size(), 16), ' ');
      o += indent + type + " " + SectionAt(s, frame) + "  size " + Size(s.size) + "  header " + Hex(s.headerSize) +
           (s.text.empty() ? "" : "  \"" + s.text + "\"") + "\n";
      if (!encapsulation.empty()) o += indent + "  " + encapsulation + "\n";
      auto expression = facts.expressions.find({i, j});
      if (expression != facts.expressions.end())
        for (const std::string &op : expression->second) o += indent + "  " + op + "\n";
      // The nested volume writes into the same string with a deeper pad, so its whole listing,
      // verdict included, appears before the next section of this file.
      if (s.volume) FormatVolume(*s.volume, frame.Nested(s), indent + "  ", o);
    }
    for (const std::string &problem : f.sectionProblems) o += pad + "    (sections malformed: " + problem + ")\n";
    // The two maps exclude each other for a file; one that is not an a priori file is in neither
    // and gets no line.
    if (auto bad = facts.aprioriProblem.find(i); bad != facts.aprioriProblem.end()) {
      o += pad + "  a priori file, malformed: " + bad->second + "\n";
    } else if (auto list = facts.apriori.find(i); list != facts.apriori.end()) {
      o += pad + "  a priori file: " + std::to_string(list->second.size()) +
           (list->second.size() == 1 ? " driver" : " drivers") + " to start first\n";
      for (size_t k = 0; k < list->second.size(); ++k)
        o += pad + "    " + std::to_string(k + 1) + ". " + list->second[k] + "\n";
    }
  }
  if (!v.problems.empty()) {
    o += "\n" + pad + "problems:\n";
    for (const host::FvProblem &p : v.problems) o += pad + "  " + p.text + "\n";
  }
  // Comes last and is worked out for nested volumes too, so an outer volume and one it holds may
  // get different answers.
  std::string verdict = LoaderVerdict(v);
  o += "\n" + pad +
       (verdict.empty() ? "the loader accepts this volume\n" : "the loader refuses this volume: " + verdict + "\n");
}

// Declared ahead because the two functions call each other: a volume lists its sections, and a
// section may hold a volume.
nlohmann::json VolumeJson(const FvWalk &v, const Frame &frame);

// Turns the flat section list into a tree. j goes in as the section to write and comes out as the
// last one consumed, children included, so the caller's own ++j moves on to the next sibling. With
// depths 0, 1, 1, 0 the call for j = 0 takes in sections 1 and 2 and returns with j = 2; the
// caller then goes on at 3.
nlohmann::json SectionJson(const FvWalk &w, const FvWalkFile &f, size_t &j, const Frame &frame, size_t file,
                           const DispatchFacts &facts) {
  using nlohmann::json;
  const FvWalkSection &s = f.sections[j];
  json section = {{"type", SectionTypeName(s.type)},
                  {"type_code", s.type},
                  {s.stream == 0 ? frame.Key() : "decoded_offset", s.stream == 0 ? frame.base + s.offset : s.offset},
                  {"size", s.size},
                  {"header_size", s.headerSize}};
  if (s.volume) section["volume"] = VolumeJson(*s.volume, frame.Nested(s));
  if (!s.text.empty()) section["text"] = s.text;
  // Has to look up j before the child loop below moves it, as the key is this section's own
  // position. The file index is passed in for the same reason: facts are keyed by the pair.
  if (auto e = facts.expressions.find({file, j}); e != facts.expressions.end()) section["expression"] = e->second;
  // Remembers this section's position, since j advances with each child while the depth to compare
  // with stays that of the parent.
  const size_t at = j;
  if (s.type == EFI_SECTION_COMPRESSION || s.type == EFI_SECTION_GUID_DEFINED) {
    section["encapsulation"] = EncapsulationName(s.encapsulation);
    if (s.type == EFI_SECTION_COMPRESSION) {
      section["compression_type"] = s.compressionType;
    } else {
      section["guid"] = host::GuidText(s.guid);
      section["guid_attributes"] = s.guidAttributes;
      section["data_offset"] = s.dataOffset;
      if (!GuidSectionName(s.guid).empty()) section["guid_name"] = GuidSectionName(s.guid);
    }
    // The declared size is given for compression sections and for LZMA ones; for other
    // GUID-defined sections the key is absent, so a reader cannot count on it.
    if (s.type == EFI_SECTION_COMPRESSION || GuidEquals(s.guid, EFI_LZMA_CUSTOM_DECOMPRESS_GUID))
      section["declared_size"] = s.declaredSize;
    if (s.crcChecked) section["crc32"] = {{"stored", s.crcStored}, {"computed", s.crcComputed}, {"valid", s.crcValid}};
    if (s.encapsulation == FvEncapsulation::kDecoded) section["decoded_size"] = w.streams[s.childStream].size();
    if (!s.note.empty()) section["note"] = s.note;
    json children = json::array();
    // Children are the following sections with a greater depth. The recursive call takes in
    // anything deeper still, so this loop sees direct children, and it ends at the first section
    // of equal or smaller depth or at the end of the list. An encapsulation that could not be
    // opened gets an empty array.
    while (j + 1 < f.sections.size() && f.sections[j + 1].depth > f.sections[at].depth) {
      ++j;
      children.push_back(SectionJson(w, f, j, frame, file, facts));
    }
    section["sections"] = std::move(children);
  }
  return section;
}

// One volume; offsets under the key "offset" in the image, "decoded_offset" for a volume
// nested in decoded data.
nlohmann::json VolumeJson(const FvWalk &v, const Frame &frame) {
  using nlohmann::json;
  const uint64_t base = frame.base;
  const char *key = frame.Key();
  json out;
  out[key] = base;
  out["header_valid"] = v.headerReadable;
  json problems = json::array();
  // Problem offsets count from the volume and are moved by the base, like the others, so they can
  // be looked up in the same data.
  for (const host::FvProblem &p : v.problems) problems.push_back({{key, base + p.offset}, {"text", p.text}});
  const std::string verdict = LoaderVerdict(v);
  // An unreadable header gives a short object: its offset, the problems and a refusal. Readers
  // have to test header_valid before using keys such as size or files. The verdict is computed
  // before this point because both exits need it.
  if (!v.headerReadable) {
    out["header_problem"] = v.problems.front().text;
    out["problems"] = std::move(problems);
    out["loader_accepts"] = false;
    out["loader_problem"] = verdict;
    return out;
  }
  out["file_system"] = host::GuidText(v.fileSystem);
  out["size"] = v.length;
  out["header_size"] = v.headerLength;
  out["header_checksum"] = v.checksum;
  out["header_checksum_expected"] = v.checksumExpected;
  out["header_checksum_valid"] = v.headerChecksumValid;
  out["attributes"] = v.attributes;
  out["erase_polarity"] = (v.attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;
  out["block_size"] = v.blockSize;
  out["block_count"] = v.blockCount;
  if (v.named) {
    out["name"] = host::GuidText(v.name);
    out["extension_header"] = {{key, base + v.extensionHeaderOffset}, {"size", v.extensionHeaderSize}};
  }
  out["free_space"] = {{key, base + v.freeOffset}, {"size", v.freeSize}, {"erased", v.freeSpaceErased}};
  if (v.unparsedSize != 0)
    out["unparsed"] = {{key, base + v.unparsedOffset}, {"size", v.unparsedSize}, {"reason", v.endReason}};
  // Decoded after the early return above, as it needs a walk whose files were read.
  DispatchFacts facts = DecodeDispatch(v);
  json files = json::array();
  for (size_t i = 0; i < v.files.size(); ++i) {
    const FvWalkFile &f = v.files[i];
    json sections = json::array();
    // j is advanced by SectionJson as well as by the loop, so sections inside an encapsulation end
    // up under their parent and are not repeated at the top level.
    for (size_t j = 0; j < f.sections.size(); ++j) sections.push_back(SectionJson(v, f, j, frame, i, facts));
    json file = {{"name", host::GuidText(f.name)},
                 {"type", FileTypeName(f.type)},
                 {"type_code", f.type},
                 {key, base + f.offset},
                 {"size", f.size},
                 {"header_size", f.headerSize},
                 {"attributes", f.attributes},
                 {"state", FileStateName(f.state)},
                 {"header_checksum", f.headerChecksum},
                 {"header_checksum_expected", f.headerChecksumExpected},
                 {"header_checksum_valid", f.headerChecksumValid},
                 {"data_checksummed", f.dataChecksummed},
                 {"data_checksum", f.dataChecksum},
                 {"data_checksum_expected", f.dataChecksumExpected},
                 {"data_checksum_valid", f.dataChecksumValid}};
    file["sections"] = std::move(sections);
    // From here on the keys are optional: they appear when there is something to say, and their
    // absence means no name, no problem or no list.
    if (!f.uiName.empty()) file["ui_name"] = f.uiName;
    if (f.holdsExtensionHeader) file["holds_extension_header"] = true;
    if (!f.sectionProblems.empty()) file["section_problems"] = f.sectionProblems;
    if (!f.volumeProblems.empty()) file["volume_problems"] = f.volumeProblems;
    if (auto bad = facts.aprioriProblem.find(i); bad != facts.aprioriProblem.end()) {
      file["apriori_problem"] = bad->second;
    } else if (auto list = facts.apriori.find(i); list != facts.apriori.end()) {
      file["apriori"] = list->second;
    }
    files.push_back(std::move(file));
  }
  out["files"] = std::move(files);
  out["problems"] = std::move(problems);
  out["loader_accepts"] = verdict.empty();
  if (!verdict.empty()) out["loader_problem"] = verdict;
  return out;
}

}  // namespace

std::string FileTypeName(uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_RAW:
      return "RAW";
    case EFI_FV_FILETYPE_FREEFORM:
      return "FREEFORM";
    case EFI_FV_FILETYPE_SECURITY_CORE:
      return "SECURITY_CORE";
    case EFI_FV_FILETYPE_PEI_CORE:
      return "PEI_CORE";
    case EFI_FV_FILETYPE_DXE_CORE:
      return "DXE_CORE";
    case EFI_FV_FILETYPE_PEIM:
      return "PEIM";
    case EFI_FV_FILETYPE_DRIVER:
      return "DXE_DRIVER";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return "COMBINED_PEIM_DRIVER";
    case EFI_FV_FILETYPE_APPLICATION:
      return "APPLICATION";
    case EFI_FV_FILETYPE_MM:
      return "MM";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      return "COMBINED_MM_DXE";
    case EFI_FV_FILETYPE_MM_CORE:
      return "MM_CORE";
    case EFI_FV_FILETYPE_MM_STANDALONE:
      return "MM_STANDALONE";
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
      return "MM_CORE_STANDALONE";
    case EFI_FV_FILETYPE_FFS_PAD:
      return "PAD";
    default:
      break;
  }
  // The switch has dealt with the exact codes, so the ranges catch the rest, narrow ones before
  // the open-ended FFS range. The pad type lies in that last range and is named PAD because the
  // switch comes first. The code stays in the text, as in "OEM (0xC5)".
  if (type >= EFI_FV_FILETYPE_OEM_MIN && type <= EFI_FV_FILETYPE_OEM_MAX) return "OEM (" + Hex(type, 2) + ")";
  if (type >= EFI_FV_FILETYPE_DEBUG_MIN && type <= EFI_FV_FILETYPE_DEBUG_MAX) return "DEBUG (" + Hex(type, 2) + ")";
  if (type >= EFI_FV_FILETYPE_FFS_MIN) return "FFS (" + Hex(type, 2) + ")";
  return "UNKNOWN (" + Hex(type, 2) + ")";
}

// These names are also input: ParseSectionChoice compares the --section argument with them. Two
// codes must therefore not share a name, as the lower one would win, and changing a name changes
// what the command accepts.
std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case EFI_SECTION_COMPRESSION:
      return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED:
      return "GUID_DEFINED";
    case EFI_SECTION_DISPOSABLE:
      return "DISPOSABLE";
    case EFI_SECTION_PE32:
      return "PE32";
    case EFI_SECTION_PIC:
      return "PIC";
    case EFI_SECTION_TE:
      return "TE";
    case EFI_SECTION_DXE_DEPEX:
      return "DXE_DEPEX";
    case EFI_SECTION_VERSION:
      return "VERSION";
    case EFI_SECTION_USER_INTERFACE:
      return "USER_INTERFACE";
    case EFI_SECTION_COMPATIBILITY16:
      return "COMPATIBILITY16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW:
      return "RAW";
    case 0x1B:
      return "PEI_DEPEX";
    case 0x1C:
      return "MM_DEPEX";
    default:
      return "UNKNOWN (" + Hex(type, 2) + ")";
  }
}

// Expects a single state bit, not the raw state byte, in which the bits of earlier states stay
// set: a combined value such as 0x07 matches no case and gives "NONE".
std::string FileStateName(uint8_t state) {
  switch (state) {
    case EFI_FILE_HEADER_CONSTRUCTION:
      return "HEADER_CONSTRUCTION";
    case EFI_FILE_HEADER_VALID:
      return "HEADER_VALID";
    case EFI_FILE_DATA_VALID:
      return "DATA_VALID";
    case EFI_FILE_MARKED_FOR_UPDATE:
      return "MARKED_FOR_UPDATE";
    case EFI_FILE_DELETED:
      return "DELETED";
    case EFI_FILE_HEADER_INVALID:
      return "HEADER_INVALID";
    default:
      return "NONE";
  }
}

// An empty string means accepted, and callers test just that. The status decides and not the
// problem list, so a volume the loader takes gets "" even if the walk noted problems. Otherwise
// the first problem is quoted with a count of the rest: three problems give "first text (and 2
// more)". The status name is the fallback when no problem was recorded.
std::string LoaderVerdict(const FvWalk &walk) {
  EFI_STATUS status = host::LoaderStatus(walk);
  if (status == EFI_SUCCESS) return {};
  if (status == EFI_UNSUPPORTED) return "a file system other than FFS2 or FFS3";
  std::string why = walk.problems.empty() ? host::StatusName(status) : walk.problems.front().text;
  if (walk.problems.size() > 1) why += " (and " + std::to_string(walk.problems.size() - 1) + " more)";
  return why;
}

FlashImage VolumeAt(const std::vector<uint8_t> &bytes, uint64_t offset, const host::FvWalkLimits &limits) {
  FlashImage image;
  image.size = bytes.size();
  // Keeps the pointer inside the buffer and the length below from wrapping around: an offset past
  // the end becomes the size, and a volume of zero bytes is walked.
  if (offset > bytes.size()) offset = bytes.size();
  // Adds the volume whether or not a header was found there, so the caller gets the reason from
  // its walk. No gaps are recorded, as the rest of the image is not looked at.
  image.volumes.push_back(
      {offset, host::WalkFirmwareVolume(bytes.data() + offset, bytes.size() - offset, limits, offset)});
  return image;
}

std::string FormatFlashImage(const FlashImage &image) {
  std::string o;
  if (image.volumes.empty())
    o += "no firmware volume: no _FVH signature at any 8-byte-aligned offset of the " + Size(image.size) + " bytes\n";
  // Volumes and the gaps between them, in image order.
  size_t g = 0;
  // Controls the blank line between blocks: each block after the first puts one before itself, so
  // the output neither starts nor ends with one.
  bool first = true;
  auto gapLine = [&](const host::FlashRegion &r) {
    o += std::string(first ? "" : "\n") + (r.erased ? "padding " : "non-volume data ") + Size(r.size) + " at " +
         Hex(r.offset) + "\n";
    first = false;
  };
  // Merges two lists, both expected in ascending offset order, with g as the position in the gaps.
  // With gaps at 0x0 and 0x3000 and a volume at 0x1000, the first gap is printed, then the volume,
  // and the second gap is left for the loop after this one.
  for (const FlashVolume &volume : image.volumes) {
    while (g < image.gaps.size() && image.gaps[g].offset <= volume.offset) gapLine(image.gaps[g++]);
    if (!first) o += "\n";
    FormatVolume(volume.walk, Frame{volume.offset, false}, "", o);
    first = false;
  }
  // Prints the gaps after the last volume. Without volumes it is skipped, since the message at the
  // top already speaks for the whole image.
  if (!image.volumes.empty())
    while (g < image.gaps.size()) gapLine(image.gaps[g++]);
  return o;
}

nlohmann::json FlashImageJson(const FlashImage &image) {
  using nlohmann::json;
  json volumes = json::array(), gaps = json::array();
  // Starts false for an image without volumes, so that accepting nothing does not read as success.
  // After that, one refused volume is enough to make it false for the image.
  bool accepted = !image.volumes.empty();
  for (const FlashVolume &volume : image.volumes) {
    volumes.push_back(VolumeJson(volume.walk, Frame{volume.offset, false}));
    accepted = accepted && LoaderVerdict(volume.walk).empty();
  }
  for (const host::FlashRegion &r : image.gaps)
    gaps.push_back({{"offset", r.offset}, {"size", r.size}, {"erased", r.erased}});
  json out = {{"size", image.size}, {"loader_accepts", accepted}};
  out["volumes"] = std::move(volumes);
  out["gaps"] = std::move(gaps);
  return out;
}

}  // namespace vesk::tool
