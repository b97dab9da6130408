#pragma once
// Where a transfer file must lie in the web server's folder so that the
// server answers the updater's file URL with it. The updater asks for
// "/" + HttpFormEncode(path in code page 936) + ".html"; the server decodes
// the %XX escapes (not "+") and looks the result up.
#include <string>
#include <string_view>

namespace tools {

enum class Layout {
  // A Linux server (nginx and the like): the decoded bytes are one file name,
  // "\" and the raw code page 936 bytes included.
  kLinux,
  // A Windows server: "\" separates folders and the server holds Unicode
  // names; on this machine they are written as UTF-8.
  kWindows,
};

// The name of the server catalogue in the web server's folder.
inline constexpr std::string_view kCatalogueFileName = "SFilesDB.rer.html";
// What a static server answers the gate request "/?ACCDB=..." with.
inline constexpr std::string_view kGateFileName = "index.html";

// The transfer file's path below the web server's folder, as the local file
// system takes it ("/" between folders in the Windows layout). `path` is the
// catalogue path ("\" separated) and must be representable in code page 936.
std::string TransferFileName(std::u16string_view path, Layout layout);

// Two names with equal keys are the same file on the server: exact bytes on
// Linux, letters a-z folded for Windows's case-insensitive names.
std::string ServerNameKey(std::string_view name, Layout layout);

}  // namespace tools
