// `CSteerlingDoc`: the open device list and the computer's COM ports.
//
// The list keeps the view's order. Deleting moves entries into the deleted
// list tagged with the deletion counter, which then grows by one per delete
// command; undo takes the newest tag back. Every change of entries marks
// the document modified. The COM ports come from the registry scan; an
// assignment is written to the registry at once and the ports are scanned
// again after every write, so they always show what the registry holds.
#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "apps/steerling/device_list.h"
#include "apps/steerling/network_scan.h"
#include "apps/steerling/remote_port.h"

namespace portvane {
class Clock;
namespace reg {
class Key;
}
}  // namespace portvane

namespace portvane::steerling {

// List columns.
enum Column : int {
  kColPicture = 0,
  kColHost,
  kColPort,
  kColAssigned,
  kColTls,
  kColSysPw,
  kColDescription,
  kColumnCount,
};

class SteerlingDoc {
 public:
  SteerlingDoc(const reg::Key& machine, const Clock& clock);

  const QList<RemotePort>& entries() const { return entries_; }
  const QList<ComPort>& com_ports() const { return com_ports_; }
  bool modified() const { return modified_; }
  void set_modified(bool m) { modified_ = m; }
  const QString& path() const { return path_; }
  int deletion_counter() const { return generation_; }
  bool CanUndo() const { return !deleted_.isEmpty(); }

  RemotePort* Find(quint64 id);
  const ComPort* FindCom(int com) const;
  int IndexOf(quint64 id) const;

  // New: an empty list.
  void New();
  // Open: the file's entries replace the list and the deleted list; on any
  // result but kOk nothing changes.
  ReadResult Open(const QString& path, ReadReport* report = nullptr);
  // Save: writes the file, then clears the modified flag.
  bool Save(const QString& path, QString* error);

  // Appends entries (ids given here) and returns their ids; marks modified.
  QList<quint64> Append(QList<RemotePort> entries);
  // Moves the entries into the deleted list under one tag.
  void Delete(const QList<quint64>& ids);
  // Removes entries for good (cut): not into the deleted list.
  void Remove(const QList<quint64>& ids);
  // Brings back the newest deletion at the end of the list; their ids.
  QList<quint64> Undo();

  // Every entry gets scan status 7 (silent) until its device answers.
  void BeginScan();
  // Marks the answering entries 0 and appends new ones with status 2;
  // returns the new entries' ids.
  QList<quint64> ApplyScanReply(const ScanReply& reply);

  // Sorts by column, ascending or the column's reverse. False for the TLS
  // column, which does not sort.
  bool Sort(int column, bool reversed);

  // The entry whose host (any case) and data port match, if any.
  std::optional<quint64> FindTarget(const QString& host, uint16_t port) const;

  // Registry side.
  void ScanRegistry();
  // The first COM port with an assignment to host:port, else 0.
  int AssignedComOf(const Target& t) const;
  void RecomputeAssigned();
  // Assigns entry to com (validity chosen, or the port's own with a
  // negative one becoming unlimited). False when the write failed.
  bool Assign(quint64 entry, int com, std::optional<int> validity = std::nullopt);
  // Stores validity for com and writes; kValidityNone removes it.
  bool SetValidity(int com, int validity);
  // After an edit of entry's credentials: every COM port pointing at it
  // takes them and is written again with its validity.
  bool UpdateCredentials(quint64 entry);
  // The list entry that com's target is, or a new entry for it; its id.
  std::optional<quint64> ShowTarget(int com, const QString& description_if_new);

 private:
  quint64 NextId();
  bool Write(const ComPort& p);

  const reg::Key& machine_;
  const Clock& clock_;
  QList<RemotePort> entries_;
  QList<RemotePort> deleted_;
  QList<ComPort> com_ports_;
  int generation_ = 0;
  bool modified_ = false;
  QString path_;
};

}  // namespace portvane::steerling
