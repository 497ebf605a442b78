#include "host/pi/firmware-volume-walk.h"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "host/helpers/names.h"
#include "host/helpers/records.h"
#include "host/pi/firmware-volume.h"
#include "support/memory.h"

namespace vesk::host {

std::string Ucs2Text(const uint8_t *p, uint64_t size) {
  std::string text;
  for (uint64_t i = 0; i + 1 < size; i += 2) {
    uint16_t c = LoadLe16(p + i);
    if (c == 0) break;
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}

std::span<const uint8_t> FvWalk::Body(const FvWalkSection &section) const {
  const std::vector<uint8_t> &bytes = streams[section.stream];
  return {bytes.data() + section.offset + section.headerSize, section.size - section.headerSize};
}

std::span<const uint8_t> FvWalk::Data(const FvWalkFile &file) const {
  return {streams[0].data() + file.offset + file.headerSize, file.size - file.headerSize};
}

namespace {

constexpr uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Highest state bit set, after undoing the erase polarity.
uint8_t HighestStateBit(uint8_t stored, bool erasePolarity) {
  uint8_t bits = uint8_t((erasePolarity ? ~stored : stored) & 0x3F);
  for (uint8_t b = 0x20; b != 0; b >>= 1)
    if ((bits & b) != 0) return b;
  return 0;
}

struct GuidHash {
  size_t operator()(const EFI_GUID &g) const {
    uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const uint8_t *>(&g) + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ b);
  }
};
struct GuidEqual {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return GuidEquals(a, b); }
};

// An LZMA stream of the classic form: 13-byte header (properties, dictionary size,
// decoded size), then the data. The declared size is checked against `limit` before any
// memory is taken, and the stream must decode to exactly that many bytes.
bool DecodeLzma(const uint8_t *p, uint64_t n, uint64_t limit, std::vector<uint8_t> *out, uint64_t *declared,
                std::string *why) {
  constexpr uint64_t kHeader = 13;
  constexpr uint64_t kDecoderMemory = uint64_t{128} << 20;  // dictionary and state
  if (n < kHeader) {
    *why = "the LZMA data is " + std::to_string(n) + " bytes, shorter than its 13-byte header";
    return false;
  }
  *declared = LoadLe64(p + 5);
  if (*declared == UINT64_MAX) {
    *why = "the LZMA header does not declare the decoded size";
    return false;
  }
  if (*declared > limit) {
    *why = "the LZMA data declares " + std::to_string(*declared) + " decoded bytes, more than the limit of " +
           std::to_string(limit);
    return false;
  }
  // A dictionary larger than the decoded data is never used, and the decoder would take
  // all of it: the header handed over asks for no more than the data needs.
  std::vector<uint8_t> input(p, p + n);
  const uint32_t dictionary = LoadLe32(input.data() + 1);
  constexpr uint32_t kSmallestDictionary = 4096;
  if (dictionary > *declared && dictionary > kSmallestDictionary)
    StoreLe32(input.data() + 1, uint32_t(std::max<uint64_t>(*declared, kSmallestDictionary)));
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, kDecoderMemory) != LZMA_OK) {
    *why = "the LZMA decoder cannot start";
    return false;
  }
  // The output grows as the stream delivers it, so a short stream that declares a
  // large size costs only what it decodes to.
  std::vector<uint8_t> bytes;
  uint8_t spare = 0;
  s.next_in = input.data();
  s.avail_in = input.size();
  lzma_ret r = LZMA_OK;
  uint64_t produced = 0;
  // Ends: liblzma answers LZMA_BUF_ERROR to a second call in a row that makes no progress.
  while (r == LZMA_OK) {
    if (produced == bytes.size()) {
      uint64_t grow = std::min<uint64_t>(*declared - produced, std::max<uint64_t>(bytes.size(), 64 << 10));
      bytes.resize(produced + grow);
    }
    s.next_out = bytes.empty() ? &spare : bytes.data() + produced;
    s.avail_out = bytes.size() - produced;
    size_t room = s.avail_out;
    r = lzma_code(&s, LZMA_FINISH);
    produced += room - s.avail_out;
  }
  lzma_end(&s);
  bytes.resize(produced);
  if (r == LZMA_STREAM_END && produced == *declared) {
    *out = std::move(bytes);
    return true;
  }
  switch (r) {
    case LZMA_MEMLIMIT_ERROR:
      *why = "the LZMA dictionary needs more than " + std::to_string(kDecoderMemory >> 20) + " MiB";
      break;
    case LZMA_FORMAT_ERROR:
    case LZMA_OPTIONS_ERROR:
      *why = "the LZMA header is not valid";
      break;
    case LZMA_DATA_ERROR:
      *why = "the LZMA data is corrupt after " + std::to_string(produced) + " decoded bytes";
      break;
    default:
      *why = "the LZMA data ends after " + std::to_string(produced) + " of " + std::to_string(*declared) +
             " decoded bytes";
      break;
  }
  return false;
}

// What a volume and the volumes inside it share: the limits and the decoded bytes so far.
struct WalkBudget {
  const FvWalkLimits &limits;
  const char *scope;  // whose decoded data the total counts, for its problem
  uint64_t decodedTotal = 0;
};

// Where a volume lies, for the offsets its problems name: `base` is added to each, and
// `suffix` says what they are offsets of when not of the image.
struct WalkFrame {
  uint64_t base = 0;
  std::string suffix;
  unsigned depth = 0;                  // the volumes and encapsulations it lies inside
  const char *container = "the file";  // what the volume's bytes lie in, for a length past them
};

FvWalk WalkVolume(const uint8_t *data, size_t size, WalkBudget &budget, const WalkFrame &frame);

class Walker {
 public:
  Walker(FvWalk &walk, WalkBudget &budget, const WalkFrame &frame)
      : w_(walk), budget_(budget), limits_(budget.limits), frame_(frame) {}

  void Problem(uint64_t offset, std::string text) { w_.problems.push_back({offset, std::move(text)}); }
  std::string At(uint64_t offset) const { return Hex(frame_.base + offset) + frame_.suffix; }

  // Where a section lies, for a problem's text.
  std::string Where(uint32_t stream, uint64_t offset) const {
    if (stream == 0) return At(offset);
    return Hex(offset) + " of the data decoded from the section at " + streamWhere_[stream];
  }

  void Sections(FvWalkFile &f, uint32_t stream, uint64_t begin, uint64_t end, unsigned depth) {
    const uint8_t *bytes = w_.streams[stream].data();
    uint64_t pos = begin;
    while (true) {
      pos = begin + AlignUp(pos - begin, 4);
      if (pos >= end) return;
      if (end - pos < sizeof(EFI_COMMON_SECTION_HEADER)) {
        f.sectionProblems.push_back("section at " + Where(stream, pos) + ": " + std::to_string(end - pos) +
                                    " bytes left, too few for a section header");
        return;
      }
      FvWalkSection s;
      s.stream = stream;
      s.offset = pos;
      s.depth = depth;
      s.type = bytes[pos + 3];
      s.headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
      s.size = FfsUint24(bytes + pos);
      if (s.size == EFI_SECTION_SIZE_EXTENDED) {
        if (end - pos < sizeof(EFI_COMMON_SECTION_HEADER2)) {
          f.sectionProblems.push_back("section at " + Where(stream, pos) + ": an extended size with no room for it");
          return;
        }
        s.headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
        s.size = LoadLe32(bytes + pos + 4);
      }
      // A size below the header would never advance the walk.
      if (s.size < s.headerSize || s.size > end - pos) {
        f.sectionProblems.push_back("section at " + Where(stream, pos) + " has size " + Hex(s.size) +
                                    ", which does not fit " + (depth == 0 ? "its file" : "its encapsulation"));
        return;
      }
      const uint8_t *body = bytes + pos + s.headerSize;
      const uint64_t bodySize = s.size - s.headerSize;
      if (s.type == EFI_SECTION_USER_INTERFACE) {
        s.text = Ucs2Text(body, bodySize);
        if (f.uiName.empty()) f.uiName = s.text;
      } else if (s.type == EFI_SECTION_VERSION && bodySize >= 2) {
        s.text = Ucs2Text(body + 2, bodySize - 2);
      }
      size_t index = f.sections.size();
      f.sections.push_back(std::move(s));
      if (f.sections[index].type == EFI_SECTION_COMPRESSION || f.sections[index].type == EFI_SECTION_GUID_DEFINED)
        Encapsulation(f, index);
      else if (f.sections[index].type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE)
        NestedVolume(f, index);
      pos += f.sections[index].size;  // size >= header size > 0: the walk always advances
    }
  }

 private:
  // Walks the volume a FIRMWARE_VOLUME_IMAGE section holds, one level deeper, within the
  // same budget. Its offsets go on from the section's body: image offsets when the
  // section lies in the volume, else offsets of the decoded data it lies in.
  void NestedVolume(FvWalkFile &f, size_t index) {
    const FvWalkSection &s = f.sections[index];
    const std::string where = Where(s.stream, s.offset);
    if (!Deeper(f, s.depth, "FIRMWARE_VOLUME_IMAGE section at " + where, "volumes and encapsulations")) return;
    const uint64_t body = s.offset + s.headerSize;
    WalkFrame frame;
    frame.base = s.stream == 0 ? frame_.base + body : body;
    frame.suffix = s.stream == 0 ? frame_.suffix : " of the data decoded from the section at " + streamWhere_[s.stream];
    frame.depth = frame_.depth + s.depth + 1;
    frame.container = "its section";
    auto volume =
        std::make_shared<FvWalk>(WalkVolume(w_.streams[s.stream].data() + body, s.size - s.headerSize, budget_, frame));
    for (const FvProblem &p : volume->problems)
      f.volumeProblems.push_back("the volume in its FIRMWARE_VOLUME_IMAGE section at " + where + ": " + p.text);
    f.sections[index].volume = std::move(volume);
  }

  // Opens one encapsulation section: its sections follow it in f.sections.
  void Encapsulation(FvWalkFile &f, size_t index) {
    FvWalkSection &s = f.sections[index];
    const uint32_t stream = s.stream;
    const uint64_t at = s.offset, size = s.size, headerSize = s.headerSize;
    const unsigned depth = s.depth;
    const uint8_t *bytes = w_.streams[stream].data();
    const std::string where = Where(stream, at);
    const uint64_t bodySize = size - headerSize;
    uint64_t childBegin = 0, childEnd = 0;

    if (s.type == EFI_SECTION_COMPRESSION) {
      if (bodySize < EFI_COMPRESSION_SECTION_BODY_SIZE) {
        f.sectionProblems.push_back("compression section at " + where + " is too short for its header");
        return;
      }
      s.declaredSize = LoadLe32(bytes + at + headerSize);
      s.compressionType = bytes[at + headerSize + 4];
      s.dataOffset = headerSize + EFI_COMPRESSION_SECTION_BODY_SIZE;
      if (s.compressionType == EFI_STANDARD_COMPRESSION) {
        s.encapsulation = FvEncapsulation::kNotDecodable;
        s.note = "EFI standard compression: not decoded here";
        return;
      }
      if (s.compressionType != EFI_NOT_COMPRESSED) {
        s.encapsulation = FvEncapsulation::kNotDecodable;
        s.note = "compression type " + std::to_string(s.compressionType) + " is not one this platform knows";
        return;
      }
      if (s.declaredSize != size - s.dataOffset) {
        f.sectionProblems.push_back("uncompressed section at " + where + " declares " + std::to_string(s.declaredSize) +
                                    " bytes and holds " + std::to_string(size - s.dataOffset));
        return;
      }
      s.encapsulation = FvEncapsulation::kStored;
      childBegin = at + s.dataOffset;
      childEnd = at + size;
    } else {
      if (bodySize < sizeof(EFI_GUID_DEFINED_SECTION_BODY)) {
        f.sectionProblems.push_back("GUID-defined section at " + where + " is too short for its header");
        return;
      }
      auto g = ReadRecord<EFI_GUID_DEFINED_SECTION_BODY>(bytes + at + headerSize);
      s.guid = g.SectionDefinitionGuid;
      s.guidAttributes = g.Attributes;
      s.dataOffset = g.DataOffset;
      if (s.dataOffset < headerSize + sizeof g || s.dataOffset > size) {
        f.sectionProblems.push_back("GUID-defined section at " + where + " has data offset " + Hex(s.dataOffset) +
                                    ", outside the section");
        return;
      }
      const uint8_t *data = bytes + at + s.dataOffset;
      const uint64_t dataSize = size - s.dataOffset;
      if (GuidEquals(s.guid, EFI_LZMA_CUSTOM_DECOMPRESS_GUID)) {
        if (!Deeper(f, depth, "section at " + where)) return;
        uint64_t room = limits_.maxDecodedTotal - std::min(budget_.decodedTotal, limits_.maxDecodedTotal);
        std::vector<uint8_t> decoded;
        std::string why;
        uint64_t declared = 0;
        bool ok = DecodeLzma(data, dataSize, std::min(limits_.maxStreamSize, room), &decoded, &declared, &why);
        f.sections[index].declaredSize = declared;
        if (!ok) {
          if (declared <= limits_.maxStreamSize && declared > room)
            why = std::string("the decoded data of ") + budget_.scope + " would pass the limit of " +
                  std::to_string(limits_.maxDecodedTotal) + " bytes";
          f.sectionProblems.push_back("LZMA section at " + where + ": " + why);
          return;
        }
        budget_.decodedTotal += decoded.size();
        const uint32_t child = uint32_t(w_.streams.size());
        w_.streams.push_back(std::move(decoded));
        streamWhere_.resize(w_.streams.size());
        streamWhere_[child] = where;
        FvWalkSection &lzma = f.sections[index];
        lzma.encapsulation = FvEncapsulation::kDecoded;
        lzma.childStream = child;
        Sections(f, child, 0, w_.streams[child].size(), depth + 1);
        return;
      }
      if (GuidEquals(s.guid, EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID)) {
        if (s.dataOffset < headerSize + sizeof g + sizeof(uint32_t)) {
          f.sectionProblems.push_back("CRC32 section at " + where + " has no room for its sum");
          return;
        }
        s.crcChecked = true;
        s.crcStored = LoadLe32(bytes + at + headerSize + sizeof g);
        s.crcComputed = lzma_crc32(data, dataSize, 0);
        s.crcValid = s.crcStored == s.crcComputed;
      } else if ((s.guidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0) {
        s.encapsulation = FvEncapsulation::kNotDecodable;
        s.note = "GUID " + GuidText(s.guid) + ": no decoder here";
        return;
      }
      s.encapsulation = FvEncapsulation::kStored;
      childBegin = at + s.dataOffset;
      childEnd = at + size;
    }
    if (!Deeper(f, depth, "section at " + where)) return;
    Sections(f, stream, childBegin, childEnd, depth + 1);
  }

  // Whether what the section at `what` holds may be opened: its depth counts the
  // encapsulations of its file and the volumes this one lies inside.
  bool Deeper(FvWalkFile &f, unsigned depth, const std::string &what, const char *nested = "encapsulations") {
    if (frame_.depth + depth + 1 <= limits_.maxDepth) return true;
    f.sectionProblems.push_back(what + ": " + nested + " nested more than " + std::to_string(limits_.maxDepth) +
                                " deep");
    return false;
  }

  FvWalk &w_;
  WalkBudget &budget_;
  const FvWalkLimits &limits_;
  const WalkFrame &frame_;
  std::vector<std::string> streamWhere_{1};
};

}  // namespace

FvWalk WalkFirmwareVolume(const uint8_t *data, size_t size, const FvWalkLimits &limits, uint64_t imageOffset) {
  WalkBudget budget{limits, "this volume"};
  WalkFrame frame;
  frame.base = imageOffset;
  return WalkVolume(data, size, budget, frame);
}

namespace {

FvWalk WalkVolume(const uint8_t *data, size_t size, WalkBudget &budget, const WalkFrame &frame) {
  FvWalk w;
  Walker walker(w, budget, frame);
  if (data == nullptr) size = 0;
  if (size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    walker.Problem(0, "shorter than a volume header (" + std::to_string(size) + " bytes)");
    return w;
  }
  auto h = ReadRecord<EFI_FIRMWARE_VOLUME_HEADER>(data);
  w.fileSystem = h.FileSystemGuid;
  w.length = h.FvLength;
  w.headerLength = h.HeaderLength;
  w.attributes = h.Attributes;
  w.checksum = h.Checksum;
  if (h.Signature != EFI_FVH_SIGNATURE) {
    walker.Problem(0, "no _FVH signature");
    return w;
  }
  if (h.Revision != EFI_FVH_REVISION) {
    walker.Problem(0, "header revision " + std::to_string(h.Revision) + ", not 2");
    return w;
  }
  if (h.FvLength > size) {
    walker.Problem(0, "FvLength " + Hex(h.FvLength) + " is past the end of " + frame.container + " (" + Hex(size) +
                          " bytes left)");
    return w;
  }
  constexpr uint64_t kMinimumHeader = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  if (h.HeaderLength < kMinimumHeader || h.HeaderLength > h.FvLength) {
    walker.Problem(0, "header length " + std::to_string(h.HeaderLength) + " does not fit the volume");
    return w;
  }
  w.headerReadable = true;
  w.streams.emplace_back(data, data + h.FvLength);
  const uint8_t *v = w.streams[0].data();
  const uint64_t length = h.FvLength;
  w.trailing = size - length;

  if (h.HeaderLength % 2 != 0) walker.Problem(0, "header length " + std::to_string(h.HeaderLength) + " is odd");
  uint16_t sum = Sum16(v, h.HeaderLength);
  w.headerChecksumValid = sum == 0;
  w.checksumExpected = uint16_t(h.Checksum - sum);
  if (!w.headerChecksumValid)
    walker.Problem(0, "header checksum " + Hex(h.Checksum) + " is wrong; " + Hex(w.checksumExpected) +
                          " makes the header sum to zero");

  // Block map: entries up to the {0, 0} terminator, all inside the header, covering
  // exactly the volume.
  uint64_t covered = 0;
  bool terminated = false, broken = false, wrapped = false;
  for (uint64_t pos = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
       pos + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= h.HeaderLength; pos += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    auto e = ReadRecord<EFI_FV_BLOCK_MAP_ENTRY>(v + pos);
    if (e.NumBlocks == 0 && e.Length == 0) {
      terminated = true;
      break;
    }
    w.blockMap.push_back(e);
    if (w.blockSize == 0) w.blockSize = e.Length;
    w.blockCount += e.NumBlocks;
    if (e.NumBlocks == 0 || e.Length == 0) broken = true;
    // Each product of two 32-bit factors fits; their sum over thousands of entries may not.
    wrapped = wrapped || __builtin_add_overflow(covered, uint64_t(e.NumBlocks) * e.Length, &covered);
  }
  if (broken) walker.Problem(0, "the block map has an entry of zero blocks or zero-byte blocks");
  if (!terminated) walker.Problem(0, "the block map has no {0, 0} entry inside the header");
  if (wrapped)
    walker.Problem(0, "the block map covers more than 2^64 bytes, not the volume's " + Hex(length));
  else if (covered != length)
    walker.Problem(0, "the block map covers " + Hex(covered) + " bytes, not the volume's " + Hex(length));

  w.ffs3 = GuidEquals(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  w.fileSystemKnown = w.ffs3 || GuidEquals(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  const bool erasePolarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  w.erased = erasePolarity ? 0xFF : 0x00;
  if (!w.fileSystemKnown) {
    w.unparsedOffset = h.HeaderLength;
    w.unparsedSize = length - h.HeaderLength;
    w.endReason = "a file system other than FFS2 or FFS3: its files are not walked";
    return w;
  }

  uint64_t pos = h.HeaderLength;
  uint64_t extEnd = 0;  // where the files start when the extension header lies bare
  if (h.ExtHeaderOffset != 0) {
    const uint64_t ext = h.ExtHeaderOffset;
    if (ext < h.HeaderLength || ext > length || length - ext < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
      walker.Problem(0, "extension header offset " + Hex(ext) + " is outside the volume's file space");
    } else {
      auto e = ReadRecord<EFI_FIRMWARE_VOLUME_EXT_HEADER>(v + ext);
      if (e.ExtHeaderSize < sizeof e || e.ExtHeaderSize > length - ext) {
        walker.Problem(ext, "extension header at " + walker.At(ext) + " has size " + std::to_string(e.ExtHeaderSize) +
                                ", which does not fit the volume");
      } else {
        w.extensionHeaderOffset = ext;
        w.extensionHeaderSize = e.ExtHeaderSize;
        w.named = true;
        w.name = e.FvName;
        extEnd = ext + e.ExtHeaderSize;
        // The extension header usually travels in a pad file that starts the file list,
        // so that a reader that knows nothing of it still walks the files; else it lies
        // bare after the volume header and the files begin after it.
        bool inPadFile = false;
        if (length - pos >= sizeof(EFI_FFS_FILE_HEADER)) {
          auto first = ReadRecord<EFI_FFS_FILE_HEADER>(v + pos);
          uint64_t firstEnd = pos + FfsUint24(first.Size);
          inPadFile = first.Type == EFI_FV_FILETYPE_FFS_PAD && ext >= pos + sizeof first && extEnd <= firstEnd &&
                      firstEnd <= length;
        }
        if (!inPadFile) pos = extEnd;
      }
    }
  }

  // The files end where the walk cannot trust what it reads: the rest is unparsed, and
  // there is no free space after it.
  auto stop = [&w, length](uint64_t at, std::string reason) {
    w.endReason = std::move(reason);
    w.unparsedOffset = w.freeOffset = at;
    w.unparsedSize = length - at;
    w.freeSize = 0;
  };
  std::unordered_set<EFI_GUID, GuidHash, GuidEqual> names;
  while (true) {
    pos = AlignUp(pos, 8);
    if (pos >= length || length - pos < sizeof(EFI_FFS_FILE_HEADER)) {
      pos = std::min(pos, length);
      break;
    }
    const uint8_t *fh = v + pos;
    bool allErased = true;
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && allErased; ++i) allErased = fh[i] == w.erased;
    if (allErased) break;  // start of free space

    auto header = ReadRecord<EFI_FFS_FILE_HEADER>(fh);
    FvWalkFile f;
    f.offset = pos;
    f.name = header.Name;
    f.type = header.Type;
    f.attributes = header.Attributes;
    f.state = HighestStateBit(header.State, erasePolarity);
    f.headerSize = sizeof(EFI_FFS_FILE_HEADER);
    f.size = FfsUint24(header.Size);
    // A header still being written has no trustworthy size: the files end here.
    if (f.state == 0 || f.state == EFI_FILE_HEADER_CONSTRUCTION) {
      stop(pos, "the file header at " + walker.At(pos) +
                    (f.state == 0 ? " has no state bit set" : " is still under construction") +
                    ": its size cannot be trusted");
      return w;
    }
    if ((header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      if (!w.ffs3 || length - pos < sizeof(EFI_FFS_FILE_HEADER2)) {
        walker.Problem(pos, "file at " + walker.At(pos) + " claims a large-file header it cannot have");
        stop(pos, "the file at " + walker.At(pos) + " has no size that can be trusted");
        return w;
      }
      f.headerSize = sizeof(EFI_FFS_FILE_HEADER2);
      f.size = ReadRecord<EFI_FFS_FILE_HEADER2>(fh).ExtendedSize;
    }
    if (f.size < f.headerSize || f.size > length - pos) {
      walker.Problem(pos, "file at " + walker.At(pos) + " has size " + Hex(f.size) + ", which does not fit the volume");
      stop(pos, "the file at " + walker.At(pos) + " has no size that can be trusted");
      return w;
    }
    // The header checksum counts State and the file checksum as zero.
    f.headerChecksum = header.IntegrityCheck.Checksum.Header;
    uint8_t headerSum = uint8_t(Sum8(fh, f.headerSize) - header.State - header.IntegrityCheck.Checksum.File);
    f.headerChecksumValid = headerSum == 0;
    f.headerChecksumExpected = uint8_t(f.headerChecksum - headerSum);
    f.dataChecksummed = (header.Attributes & FFS_ATTRIB_CHECKSUM) != 0;
    f.dataChecksum = header.IntegrityCheck.Checksum.File;
    f.dataChecksumExpected = f.dataChecksummed ? uint8_t(0x100 - Sum8(fh + f.headerSize, f.size - f.headerSize))
                                               : uint8_t(FFS_FIXED_CHECKSUM);
    f.dataChecksumValid = f.dataChecksum == f.dataChecksumExpected;
    f.live = f.state == EFI_FILE_DATA_VALID || f.state == EFI_FILE_MARKED_FOR_UPDATE;
    f.holdsExtensionHeader = w.extensionHeaderOffset != 0 && f.type == EFI_FV_FILETYPE_FFS_PAD &&
                             w.extensionHeaderOffset >= pos + f.headerSize && extEnd <= pos + f.size;

    if (f.state != EFI_FILE_HEADER_INVALID && !f.headerChecksumValid)
      walker.Problem(pos, "file at " + walker.At(pos) + ": header checksum " + Hex(f.headerChecksum) + " is wrong; " +
                              Hex(f.headerChecksumExpected) + " makes the header sum to zero");
    if (f.live && !f.dataChecksumValid)
      walker.Problem(pos, "file at " + walker.At(pos) + ": data checksum " + Hex(f.dataChecksum) + " is wrong; " +
                              (f.dataChecksummed ? Hex(f.dataChecksumExpected) + " makes the data sum to zero"
                                                 : std::string("an unchecked file holds 0xAA")));
    if (f.live && f.type != EFI_FV_FILETYPE_FFS_PAD && !names.insert(f.name).second)
      walker.Problem(pos, "file at " + walker.At(pos) + ": the name " + GuidText(f.name) +
                              " is already used by an earlier file; file names are unique in a volume");
    if (FileTypeHasSections(f.type)) walker.Sections(f, 0, pos + f.headerSize, pos + f.size, 0);
    if (f.live) {
      for (const std::string &problem : f.sectionProblems)
        walker.Problem(pos, "file at " + walker.At(pos) + ": " + problem);
      for (const std::string &problem : f.volumeProblems)
        walker.Problem(pos, "file at " + walker.At(pos) + " (" + GuidText(f.name) +
                                (f.uiName.empty() ? "" : " " + f.uiName) + "): " + problem);
    }
    w.files.push_back(std::move(f));
    pos += w.files.back().size;  // size >= header size > 0: the walk always advances
  }
  w.freeOffset = pos;
  w.freeSize = length - pos;
  for (uint64_t i = pos; i < length && w.freeSpaceErased; ++i) w.freeSpaceErased = v[i] == w.erased;
  return w;
}

}  // namespace

FlashImage ScanFlashImage(const uint8_t *data, size_t size, const FvWalkLimits &limits) {
  FlashImage image;
  if (data == nullptr) size = 0;
  image.size = size;
  auto gap = [&](uint64_t from, uint64_t to) {
    if (to <= from) return;
    bool ones = true, zeros = true;
    for (uint64_t i = from; i < to && (ones || zeros); ++i) {
      ones = ones && data[i] == 0xFF;
      zeros = zeros && data[i] == 0x00;
    }
    image.gaps.push_back({from, to - from, ones || zeros});
  };
  // One budget for the whole image: a file of many small volumes, each decoding to its
  // own limit, would otherwise hold that limit times the number of volumes.
  WalkBudget budget{limits, "the image's volumes"};
  constexpr uint64_t kSignatureAt = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  uint64_t covered = 0;  // everything before this is a volume or a gap already
  uint64_t at = 0;
  while (at + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= size) {
    if (LoadLe32(data + at + kSignatureAt) != EFI_FVH_SIGNATURE) {
      at += 8;
      continue;
    }
    WalkFrame frame;
    frame.base = at;
    FlashVolume volume{at, WalkVolume(data + at, size - at, budget, frame)};
    if (!volume.walk.headerReadable) {
      // Listed for its problem; its bytes stay part of whatever gap they lie in.
      image.volumes.push_back(std::move(volume));
      at += 8;
      continue;
    }
    gap(covered, at);
    covered = at + volume.walk.length;
    at = AlignUp(covered, 8);
    image.volumes.push_back(std::move(volume));
  }
  gap(covered, size);
  return image;
}

}  // namespace vesk::host
