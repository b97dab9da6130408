#pragma once
// The signed release document "SFilesDB.sig.html": what the publisher signed
// about one release (the catalogue transfer file, and for every catalogue
// line its transfer file and unpacked size), so that the updater takes
// nothing the publisher did not sign. One format, written by the publishing
// tool and read here; tools/README.md describes it for publishers.
//
//   rer-release 1                      (3: the release is installed whole)
//   sequence 1797076800
//   published 2026-12-12T12:00:00Z
//   expires never                      (or a time of the same form)
//   install whole                      (format 3 only, and there always)
//   catalogue <size> <sha256>
//   file <transfer size> <sha256> <unpacked size> <catalogue line>
//   file <transfer size> <sha256> <unpacked size> <unpacked sha256> <catalogue line>   (format 3)
//   ...
//   signature <DER ECDSA P-256 SHA-256 signature, lower-case hex>
//
// Lines end in LF alone; fields are separated by one blank; sizes and the
// sequence are decimal without leading zeros; hashes are 64 lower-case hex
// digits. A catalogue line is the raw code page 936 bytes of the catalogue,
// without its CR LF, and goes last on its line as it may hold blanks. The
// signature covers every byte before the "signature" line.
//
// Format 3 differs by its "install whole" line: the publisher asks that
// every new file of the release be installed in one step or none at all; and
// by each file's unpacked SHA-256, so that a file staged by an earlier run,
// or named by an interrupted install step, is used only once its content is
// shown to be the signed one. A reader of format 1 refuses the version
// rather than install file by file. Format 2 (the mark without the unpacked
// hashes) is refused: what it staged could not be checked on disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

inline constexpr std::string_view kReleaseDocumentFileName = "SFilesDB.sig.html";
inline constexpr int kReleaseDocumentFormat = 1;
inline constexpr int kWholeReleaseDocumentFormat = 3;
// Far more than a catalogue of many thousand files needs; a longer answer is
// no document of ours.
inline constexpr std::size_t kMaxReleaseDocumentBytes = 16u << 20;

struct SignedFile {
  std::string catalogueLine;
  std::uint64_t transferSize = 0;
  std::string transferSha256;  // lower-case hex
  std::uint64_t unpackedSize = 0;
  std::string unpackedSha256;  // lower-case hex; format 3 only, else empty
};

struct ReleaseDocument {
  // Written as 3 when installWhole is set, else 1.
  int format = kReleaseDocumentFormat;
  std::uint64_t sequence = 0;
  std::int64_t published = 0;              // UTC seconds since 1970
  std::optional<std::int64_t> expires;     // UTC seconds; none: never
  // Format 3: the new files are installed all at once or not at all.
  bool installWhole = false;
  std::uint64_t catalogueSize = 0;
  std::string catalogueSha256;             // lower-case hex
  std::vector<SignedFile> files;           // in document order, lines unique
  // Filled by the reader: the bytes the signature covers, and the DER signature.
  std::string signedPart;
  std::string signature;
};

// Every line before "signature", as the signature covers it.
std::string FormatSignedPart(const ReleaseDocument& document);
// The whole document: the signed part and the signature line.
std::string FormatReleaseDocument(std::string_view signedPart, std::string_view signatureDer);

// "YYYY-MM-DDThh:mm:ssZ"; nullopt for anything else (out-of-range fields included).
std::string FormatUtcTime(std::int64_t utcSeconds);
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

struct ReleaseDocumentRead {
  std::optional<ReleaseDocument> document;
  std::string reason;  // why not, naming the line
};

// Strict: anything not exactly of the form above is refused with a reason.
// The signature is not checked here (see release_verification.h).
ReleaseDocumentRead ReadReleaseDocument(std::string_view text);

}  // namespace updater
