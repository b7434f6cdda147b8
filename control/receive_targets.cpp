#include "control/receive_targets.h"

#include <filesystem>
#include <random>

#include "transfer/transfer_codes.h"

namespace pelmora {

namespace {
constexpr int LAST_NUMBERED_NAME = 9999;
constexpr int TEMPORARY_ATTEMPTS = 16;
const char* const PARTIAL_SUFFIX = ".part";
const char* const TEMPORARY_SUFFIX = ".pelmora-tmp";

// The sender's time for a complete file, when it gave one. A refusal is recorded as the
// file layer's last failure and changes nothing else.
void ApplyModifiedTime(const std::string& path, std::int64_t modifiedTime) {
  if (modifiedTime > 0) platform::SetModifiedTime(path, modifiedTime);
}

bool HoldsData(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(platform::FileSystemPath(path), error);
  return !error && size > 0;
}
}  // namespace

std::string FirstFreeName(const std::string& path) {
  if (!platform::NameExists(path)) return path;
  for (int n = 1; n <= LAST_NUMBERED_NAME; ++n) {
    const std::string candidate = path + "." + std::to_string(n);
    if (!platform::NameExists(candidate)) return candidate;
  }
  return std::string();
}

// Runs on the host's thread, between transfers.
void CReceiveTargets::SetPolicy(const CReceivePolicy& chosen) {
  platform::CMutexLock guard(lock);
  policy = chosen;
}

CReceivePolicy CReceiveTargets::GetPolicy() const {
  platform::CMutexLock guard(lock);
  return policy;
}

void CReceiveTargets::BeginRun() {
  platform::CMutexLock guard(lock);
  running = policy;
  staged.clear();
  temporaries.clear();
  files.clear();
}

// Runs on the worker, after the engine has returned (and closed its file).
void CReceiveTargets::EndRun() {
  platform::CMutexLock guard(lock);
  for (const CStaged& left : staged) {
    if (!left.skip && HoldsData(left.temporary)) {
      files.push_back({left.requested, KeepAsPartial(left.temporary, left.requested), false});
    } else {
      platform::RemoveFile(left.temporary);
    }
  }
  staged.clear();
}

bool CReceiveTargets::Open(platform::CFile& file, const std::string& path) {
  platform::CMutexLock guard(lock);
  if (!platform::IsUsableFileName(path) || platform::NamePart(path).empty()) {
    platform::NoteFileFailure("create", path, platform::OS_ERROR_BAD_NAME);
    return false;
  }
  const bool taken = platform::NameExists(path);
  if (taken && running.existing == CReceivePolicy::EExisting::REFUSE) {
    platform::NoteFileFailure("create", path, platform::OS_ERROR_NAME_TAKEN);
    return false;
  }
  if (taken && running.existing == CReceivePolicy::EExisting::SKIP) {
    return OpenStaged(file, path, true);  // in either mode: the data goes nowhere
  }
  if (running.mode != CReceivePolicy::EMode::IN_PLACE) return OpenStaged(file, path);
  if (taken && running.existing == CReceivePolicy::EExisting::KEEP) {
    return OpenUnderFreeName(file, path);
  }
  if (!file.CreateForWriting(path)) return false;
  files.push_back({path, path, false});
  return true;
}

// Runs on the worker, with lock held: in place beside a kept file, under another name taken
// by nobody, made new so that a racing file is not written over.
bool CReceiveTargets::OpenUnderFreeName(platform::CFile& file, const std::string& path) {
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    const std::string other = FirstFreeName(path);
    if (other.empty()) {
      platform::NoteFileFailure("create", path, platform::OS_ERROR_NAME_TAKEN);
      return false;
    }
    if (file.CreateForWriting(other, platform::CFile::ECreate::NEW_ONLY)) {
      files.push_back({path, other, false});
      return true;
    }
  }
  return false;
}

// Runs on the worker, with lock held: a hidden file that Commit puts under its final name.
bool CReceiveTargets::OpenStaged(platform::CFile& file, const std::string& path, bool skip) {
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    const std::string temporary = TemporaryFor(path);
    temporaries.push_back({path, temporary, nullptr});  // a failed create names it too
    if (file.CreateForWriting(temporary, platform::CFile::ECreate::NEW_ONLY)) {
      staged.push_back({path, temporary, &file, skip});
      return true;
    }
    if (!platform::NameExists(temporary)) return false;  // not a name clash: the directory
  }
  return false;
}

std::int32_t CReceiveTargets::Commit(platform::CFile& file, std::string& path,
                                     std::int64_t modifiedTime) {
  platform::CMutexLock guard(lock);
  CStaged* entry = FindStaged(file);
  bool durable = true;
  try {
    file.Finish();
  } catch (const platform::FileError&) {
    durable = false;
  }
  if (entry == nullptr) {  // in place: the file is where it was opened
    for (CReceivedFile& done : files) {
      if (done.path == path || done.requested == path) {
        done.complete = durable;
        path = done.path;
      }
    }
    if (durable) ApplyModifiedTime(path, modifiedTime);
    return durable ? RESULT_OK : RESULT_FILE_WRITE_FAILED;
  }
  const CStaged current = *entry;
  staged.erase(staged.begin() + (entry - staged.data()));
  if (current.skip) {
    platform::RemoveFile(current.temporary);
    files.push_back({current.requested, current.requested, false, true});
    path = current.requested;
    return RESULT_OK;
  }
  std::string destination = current.requested;
  if (durable && MoveIntoPlace(current.temporary, destination)) {
    files.push_back({current.requested, destination, true});
    path = destination;
    ApplyModifiedTime(path, modifiedTime);
    return RESULT_OK;
  }
  path = KeepAsPartial(current.temporary, current.requested);
  files.push_back({current.requested, path, false});
  return durable ? RESULT_FILE_OPEN_FAILED : RESULT_FILE_WRITE_FAILED;
}

std::vector<CReceivedFile> CReceiveTargets::Files() const {
  platform::CMutexLock guard(lock);
  return files;
}

platform::CFileFailure CReceiveTargets::Shown(platform::CFileFailure failure) const {
  platform::CMutexLock guard(lock);
  for (const CStaged& entry : temporaries) {
    if (entry.temporary == failure.path) failure.path = entry.requested;
  }
  return failure;
}

// With lock held: ".NAME.<n><random>.pelmora-tmp" beside the target.
std::string CReceiveTargets::TemporaryFor(const std::string& path) {
  static std::random_device entropy;
  return platform::DirectoryPart(path) + "." + platform::NamePart(path) + "." +
         std::to_string(++serial) + "-" + std::to_string(entropy() % 1000000) + TEMPORARY_SUFFIX;
}

// With lock held: the data of a failed file under NAME.part (or NAME.part.1, ... when taken);
// where it went, or the temporary name when it cannot be moved.
std::string CReceiveTargets::KeepAsPartial(const std::string& temporary,
                                           const std::string& requested) {
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    const std::string partial = FirstFreeName(requested + PARTIAL_SUFFIX);
    if (partial.empty()) break;
    if (platform::RenameNoReplace(temporary, partial)) return partial;
  }
  return temporary;
}

// With lock held: the staged file under its final name, as the policy says; `path` becomes
// that name. False when the policy refuses a taken name or no rename succeeds.
bool CReceiveTargets::MoveIntoPlace(const std::string& temporary, std::string& path) {
  switch (running.existing) {
    case CReceivePolicy::EExisting::REPLACE:
      return platform::RenameReplace(temporary, path);
    case CReceivePolicy::EExisting::REFUSE:
    case CReceivePolicy::EExisting::SKIP:  // taken meanwhile: neither replaced nor numbered
      return platform::RenameNoReplace(temporary, path);
    case CReceivePolicy::EExisting::KEEP:
      for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        const std::string free = FirstFreeName(path);
        if (free.empty()) {
          platform::NoteFileFailure("rename", path, platform::OS_ERROR_NAME_TAKEN);
          return false;
        }
        if (platform::RenameNoReplace(temporary, free)) {
          path = free;
          return true;
        }
      }
      return false;
  }
  return false;
}

// With lock held.
CReceiveTargets::CStaged* CReceiveTargets::FindStaged(const platform::CFile& file) {
  for (CStaged& entry : staged) {
    if (entry.file == &file) return &entry;
  }
  return nullptr;
}

}  // namespace pelmora
