// CReceivePolicy: how a receive creates the files it writes. The host sets one on the control
// (CPelmoraCtrl::SetReceivePolicy); it is no part of the automation surface, so the OCX runs
// with the default.
//
// - In place (the default): the named file is written directly. An existing file keeps its
//   content until the first data byte is to be written; a receive that fails before that
//   leaves it as it was, one that fails later leaves what arrived under the name.
// - Staged: the data goes to a hidden temporary file in the target's directory, which takes
//   the final name only once that file's transfer succeeded and its data is flushed and
//   closed. A failed file's data is kept as NAME.part (never under the final name); a failure
//   before any data leaves nothing behind.
//
// `existing` says what happens when the final name is taken: replace it, keep it (the
// arrival goes to NAME.1, NAME.2, ...; CPelmoraCtrl::GetReceivedFiles and the YModem file list
// say where), refuse the file (44), or skip it: its data is received (a YModem batch goes on
// with the next file) into a hidden file that is removed, the taken name keeps its file, and
// the file is listed as skipped.
#pragma once

namespace pelmora {

struct CReceivePolicy {
  enum class EMode { IN_PLACE, STAGED };
  enum class EExisting { REPLACE, KEEP, REFUSE, SKIP };

  EMode mode = EMode::IN_PLACE;
  EExisting existing = EExisting::REPLACE;

  static CReceivePolicy InPlace() { return {}; }
  static CReceivePolicy Staged(EExisting existing) { return {EMode::STAGED, existing}; }
};

}  // namespace pelmora
