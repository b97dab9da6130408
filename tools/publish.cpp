// The order of the steps of a publication, and the command line. Each step
// lives in tools/publish/ with what a failure at it leaves.
#include "tools/publish.h"

#include <charconv>
#include <stdexcept>

#include "platform/os/unicode.h"
#include "tools/publish/steps.h"
#include "tools/signing.h"
#include "update/trust/accepted_sequence.h"
#include "update/trust/release_document.h"

namespace tools {

using publishing::Quoted;

namespace {

// A zero sequence marks an unsigned release, so the second line either names the signed document
// or warns that updaters holding a key will refuse the release.
void LogOutcome(const PublishOptions& options, std::size_t files, const PublishSummary& summary, std::ostream& log) {
  log << "published " << files << " files to " << options.docRoot.string() << ": " << summary.added << " new, "
      << summary.changed << " changed, " << summary.removed << " removed, " << summary.unchanged << " unchanged"
      << (summary.stamp.empty() ? "" : ", stamp " + summary.stamp) << "\n";
  if (summary.sequence != 0) {
    log << "signed release document " << updater::kReleaseDocumentFileName << ", sequence " << summary.sequence
        << (options.installWhole ? ", to be installed whole (format 3; updaters that know only format 1 or 2 refuse it)"
                                 : "")
        << "\n";
  } else {
    log << "unsigned release: no --key given; updaters that hold a public key (AutoUpdate.key) refuse it\n";
  }
}

// Written by the updater's own writer, so the installer ships exactly what
// the updater reads; only once the release is published, as a floor above
// the published release would make new installations refuse it.
void WriteSequenceFile(const std::filesystem::path& path, std::uint64_t sequence, std::ostream& log) {
  const std::string file = path.string();
  try {
    updater::StoreAcceptedSequence(os::Utf8ToUtf16(file), sequence);
  } catch (const std::exception& error) {
    // The release is already live at this point, so the message says so. A caller must not read
    // this failure as an unpublished release.
    throw std::runtime_error("the release is published (sequence " + std::to_string(sequence) +
                             ") but the sequence file " + Quoted(file) + " was not written: " + error.what());
  }
  log << "sequence file " << file << " (ship it in the installer as FilesDB.seq), sequence " << sequence << "\n";
}

}  // namespace

PublishSummary Publish(const PublishOptions& options, std::ostream& log) {
  using namespace publishing;
  // Check and plan only read: a refusal there writes nothing.
  const CheckedRelease checked = CheckRelease(options);
  const std::vector<PlannedFile> plan = PlanServerNames(checked.files, options.layout);

  DocRoot root(options.docRoot);
  // The lock is taken before leftover temporaries are removed and the previous publication is
  // read, so both happen under it.
  root.Lock();
  root.RemoveLeftoverTemporaries();
  // ReadPrevious and StageRelease receive this same now, so both judge time from one instant.
  const std::time_t now = options.clock ? options.clock() : std::time(nullptr);
  const PreviousPublication previous = ReadPrevious(root, now, checked.key.has_value());

  // Whatever the commit does not put in place is removed when this goes.
  Temporaries temporaries(root);
  // The order is fixed: stage through temporaries, commit, then remove stale files. RemoveStale
  // receives the staged summary.
  StagedRelease staged = StageRelease(options, checked, plan, previous, root, temporaries, now, log);
  CommitRelease(options.layout, staged, root, temporaries);
  RemoveStale(plan, previous, root, staged.summary, log);
  // The sequence enters the summary only here, after the commit, in time for LogOutcome and the
  // caller.
  staged.summary.sequence = staged.sequence;

  LogOutcome(options, plan.size(), staged.summary, log);
  // Reached only when every earlier step returned without throwing, so no sequence file is written
  // for a publication that failed.
  if (options.sequenceFile) WriteSequenceFile(*options.sequenceFile, staged.sequence, log);
  return staged.summary;
}

int PublishCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  static constexpr const char* kUsage =
      "usage: updater-publish [--layout linux|windows] [--gate FILE.json]\n"
      "                       [--key PRIVATE_KEY [--valid-days N] [--sequence-file FILE] [--whole]]\n"
      "                       RELEASE_DIR DOCROOT_DIR\n"
      "       updater-publish --new-key PRIVATE_KEY PUBLIC_KEY\n";
  PublishOptions options;
  std::vector<std::string> positional;
  bool newKey = false;
  // Options and positionals may come in any order. An option that takes a value consumes the next
  // argument even if that argument begins with "--".
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The arguments are handled in order, so an earlier error still wins: "--x --help" exits 2.
    if (argument == "--help" || argument == "-h") {
      out << kUsage;
      return 0;
    }
    if (argument == "--new-key") {
      newKey = true;
    } else if (argument == "--whole") {
      options.installWhole = true;
    } else if (argument == "--layout" || argument == "--gate" || argument == "--key" || argument == "--valid-days" ||
               argument == "--sequence-file") {
      if (i + 1 == arguments.size()) {
        err << "updater-publish: " << argument << " needs a value\n" << kUsage;
        return 2;
      }
      const std::string& value = arguments[++i];
      if (argument == "--gate") {
        options.gateFile = value;
      } else if (argument == "--key") {
        options.privateKey = value;
      } else if (argument == "--sequence-file") {
        options.sequenceFile = value;
      } else if (argument == "--valid-days") {
        int days = 0;
        // from_chars must consume the whole value, so "7d", " 7" and "+7" fail. The range check
        // rejects 0 and values such as 40000.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), days);
        if (error != std::errc() || end != value.data() + value.size() || days < 1 || days > 36500) {
          err << "updater-publish: --valid-days takes a whole number of days from 1 to 36500, not "
              << Quoted(value) << "\n" << kUsage;
          return 2;
        }
        options.validDays = days;
      } else if (value == "linux") {
        options.layout = Layout::kLinux;
      } else if (value == "windows") {
        options.layout = Layout::kWindows;
      } else {
        err << "updater-publish: unknown layout " << Quoted(value) << "\n" << kUsage;
        return 2;
      }
    } else if (argument.starts_with("--")) {
      err << "updater-publish: unknown option " << Quoted(argument) << "\n" << kUsage;
      return 2;
    } else {
      positional.push_back(argument);
    }
  }
  // --valid-days, --sequence-file and --whole are usage errors without --key. --new-key excludes
  // them as well as --key and --gate.
  const bool signedOnly = options.validDays || options.sequenceFile || options.installWhole;
  // Both modes take exactly two positionals: the release and doc root folders, or the private and
  // public key paths.
  if (positional.size() != 2 || (signedOnly && !options.privateKey) ||
      (newKey && (options.privateKey || options.gateFile || signedOnly))) {
    err << kUsage;
    return 2;
  }
  try {
    if (newKey) {
      CreateKeyPair(positional[0], positional[1]);
      out << "new signing key: private " << Quoted(positional[0]) << " (keep it secret, owner-only), public "
          << Quoted(positional[1]) << " (ship it beside the updater as AutoUpdate.key)\n";
      return 0;
    }
    options.releaseDir = positional[0];
    options.docRoot = positional[1];
    Publish(options, out);
  } catch (const std::exception& error) {
    err << "updater-publish: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tools
