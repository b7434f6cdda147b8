// CReceiveTargets: the files of one transfer's receive, created as the control's
// CReceivePolicy says. The engines reach it through CTransferHost::OpenReceiveFile and
// CommitReceiveFile; the worker frames each run with BeginRun and EndRun.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/receive_policy.h"
#include "platform/annotated_mutex.h"
#include "platform/file.h"

namespace pelmora {

// One file a receive wrote: the name it asked for, where the data is now, and whether that is
// the complete file (false: the data of a failed file, kept as NAME.part); a file skipped
// because its name was taken (CReceivePolicy::EExisting::SKIP) has skipped set, its path is
// the name's old file, untouched.
struct CReceivedFile {
  std::string requested;
  std::string path;
  bool complete = false;
  bool skipped = false;
};

// Thread rules: the host's thread sets the policy between transfers; the worker frames each
// run and opens and commits its files; the queries run on any thread. One lock guards all
// the state; none is held across a wait.
class CReceiveTargets {
 public:
  // Between transfers.
  void SetPolicy(const CReceivePolicy& policy);
  CReceivePolicy GetPolicy() const;

  // A run begins (the last run's files are forgotten) or has ended (a
  // staged file that was not committed is kept as NAME.part when it holds data, else removed).
  void BeginRun();
  void EndRun();

  // Opens the file the receive writes `path` into. False when it cannot be
  // created, or the name is taken and the policy refuses it.
  bool Open(platform::CFile& file, const std::string& path);
  // Once the file's data is complete: Flushes and closes it and puts it
  // under its final name; `path` becomes where it went. 0; 45 when the data may not be on the
  // disk (the file is then kept as NAME.part when staged); 44 when the name was taken
  // meanwhile and the policy refuses it (kept as NAME.part). A complete file then takes
  // modifiedTime (seconds since 1970 UTC) as its modification time; 0 or less: the sender
  // gave none, and the file keeps the time it was written. A time the system refuses leaves
  // the file as it is and the result as it was.
  std::int32_t Commit(platform::CFile& file, std::string& path, std::int64_t modifiedTime = -1);

  // The files of the last run, in the order they were committed or abandoned.
  std::vector<CReceivedFile> Files() const;

  // Failure as a person should read it, with the name of a staged file's
  // temporary (of the last run) replaced by the name the file was received for.
  platform::CFileFailure Shown(platform::CFileFailure failure) const;

 private:
  struct CStaged {
    std::string requested;
    std::string temporary;
    const platform::CFile* file = nullptr;
    bool skip = false;  // received only to be dropped: the name is taken
  };
  std::string TemporaryFor(const std::string& path) REQUIRES(lock);
  std::string KeepAsPartial(const std::string& temporary, const std::string& requested)
      REQUIRES(lock);
  bool MoveIntoPlace(const std::string& temporary, std::string& path) REQUIRES(lock);
  CStaged* FindStaged(const platform::CFile& file) REQUIRES(lock);
  bool OpenUnderFreeName(platform::CFile& file, const std::string& path) REQUIRES(lock);
  bool OpenStaged(platform::CFile& file, const std::string& path, bool skip = false)
      REQUIRES(lock);

  mutable platform::CMutex lock;
  CReceivePolicy policy GUARDED_BY(lock);
  CReceivePolicy running GUARDED_BY(lock);  // the policy of the run under way
  std::vector<CStaged> staged GUARDED_BY(lock);
  std::vector<CStaged> temporaries GUARDED_BY(lock);  // every staged file of the run, for Shown
  std::vector<CReceivedFile> files GUARDED_BY(lock);
  unsigned serial GUARDED_BY(lock) = 0;
};

// Any thread: the first of NAME, NAME.1, NAME.2, ... that nothing has (up to 9999),
// or "" when all are taken.
std::string FirstFreeName(const std::string& path);

}  // namespace pelmora
