/*
 * Holds the device list and the COM ports and keeps the link between them current. An entry's
 * assigned_com is a stored result of matching its host and data port against com_ports_, so it is
 * worked out again whenever an entry joins the list and after each registry scan. Registry writes
 * go through WriteAssignment and are followed by ScanRegistry, which replaces com_ports_ as a
 * whole. Callers name entries by id, because pointers and indexes into entries_ do not survive
 * changes to the list.
 */
#include "apps/steerling/document.h"

#include <algorithm>

#include "apps/steerling/extended_data.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace portvane::steerling {

// Both arguments are kept as references and must outlive the document. No COM ports are known
// until ScanRegistry has run; until then every entry counts as unassigned.
SteerlingDoc::SteerlingDoc(const reg::Key& machine, const Clock& clock) : machine_(machine), clock_(clock) {}

// The counter is shared by all documents and starts at 1, which leaves 0 for entries that have no
// id yet.
quint64 SteerlingDoc::NextId() {
  static quint64 next = 0;
  return ++next;
}

// The pointer leads into entries_ and is good only until the list changes. FindCom's result
// likewise ends with the next ScanRegistry.
RemotePort* SteerlingDoc::Find(quint64 id) {
  for (RemotePort& p : entries_)
    if (p.id == id) return &p;
  return nullptr;
}

const ComPort* SteerlingDoc::FindCom(int com) const {
  for (const ComPort& p : com_ports_)
    if (p.com == com) return &p;
  return nullptr;
}

int SteerlingDoc::IndexOf(quint64 id) const {
  for (int i = 0; i < entries_.size(); ++i)
    if (entries_[i].id == id) return i;
  return -1;
}

// com_ports_ is kept, since it describes the computer and not the file.
void SteerlingDoc::New() {
  entries_.clear();
  deleted_.clear();
  generation_ = 0;
  modified_ = false;
  path_.clear();
}

ReadResult SteerlingDoc::Open(const QString& path, ReadReport* report) {
  // Reading goes into a local list, so a failure leaves the document as it was.
  QList<RemotePort> list;
  const ReadResult r = ReadDeviceList(path, &list, report);
  if (r != ReadResult::kOk) return r;
  for (RemotePort& p : list) {
    p.id = NextId();
    p.assigned_com = AssignedComOf(p);
  }
  entries_ = list;
  // Undo must not bring entries of the previous file into this one.
  deleted_.clear();
  generation_ = 0;
  modified_ = false;
  path_ = path;
  return r;
}

bool SteerlingDoc::Save(const QString& path, QString* error) {
  if (!WriteDeviceList(path, entries_, error)) return false;
  path_ = path;
  modified_ = false;
  return true;
}

QList<quint64> SteerlingDoc::Append(QList<RemotePort> list) {
  QList<quint64> ids;
  for (RemotePort& p : list) {
    // Any id the caller left in the entry is replaced, so a pasted copy never shares the id of its
    // original.
    p.id = NextId();
    p.assigned_com = AssignedComOf(p);
    ids << p.id;
    entries_ << p;
  }
  if (!list.isEmpty()) modified_ = true;
  return ids;
}

void SteerlingDoc::Delete(const QList<quint64>& ids) {
  bool any = false;
  // Walking backwards keeps the indexes still to visit valid after takeAt, and prepending restores
  // the order: deleting B and D from A B C D leaves B, D at the front of deleted_.
  for (int i = entries_.size() - 1; i >= 0; --i) {
    if (!ids.contains(entries_[i].id)) continue;
    RemotePort p = entries_.takeAt(i);
    p.undo_generation = generation_;
    deleted_.prepend(p);
    any = true;
  }
  if (!any) return;
  ++generation_;
  modified_ = true;
}

void SteerlingDoc::Remove(const QList<quint64>& ids) {
  const qsizetype before = entries_.size();
  entries_.removeIf([&](const RemotePort& p) { return ids.contains(p.id); });
  if (entries_.size() != before) modified_ = true;
}

QList<quint64> SteerlingDoc::Undo() {
  QList<quint64> ids;
  if (deleted_.isEmpty()) return ids;
  // The newest tag present: counter - 1, unless a gap came from an empty
  // delete command (which does not count).
  int tag = -1;
  for (const RemotePort& p : deleted_) tag = std::max(tag, p.undo_generation);
  // The counter steps back with the undo: after deletions tagged 0 and 1 it is 2, undo takes back
  // tag 1, and the next deletion uses 1 again.
  generation_ = tag;
  for (int i = 0; i < deleted_.size();) {
    if (deleted_[i].undo_generation == tag) {
      RemotePort p = deleted_.takeAt(i);
      // Recomputed because registry scans update only entries_, not the deleted entries. The id
      // stays the one the entry had before.
      p.assigned_com = AssignedComOf(p);
      ids << p.id;
      entries_ << p;
    } else {
      ++i;
    }
  }
  modified_ = true;
  return ids;
}

void SteerlingDoc::BeginScan() {
  for (RemotePort& p : entries_) p.scan_status = kScanSilent;
}

// Entries are matched by numeric address, not by host text, and all entries with the same address
// and port are marked. A repeated reply finds what the first one added and adds nothing.
QList<quint64> SteerlingDoc::ApplyScanReply(const ScanReply& reply) {
  QList<quint64> added;
  const QString host = DottedIpv4(reply.address);
  for (int i = 0; i < reply.port_count && i < 0x10000; ++i) {
    const uint32_t port32 = 8000u + 100u * static_cast<uint32_t>(i);
    // Port i is 8000 + 100 * i: i = 575 gives 65500, and 576 would give 65600, which no longer
    // fits 16 bits.
    if (port32 > 0xFFFF) break;
    const uint16_t port = static_cast<uint16_t>(port32);
    bool found = false;
    for (RemotePort& p : entries_) {
      if (p.address == reply.address && p.data_port == port) {
        p.scan_status = kScanNormal;
        found = true;
      }
    }
    if (found) continue;
    RemotePort p;
    p.id = NextId();
    p.host = host;
    p.address = reply.address;
    p.data_port = port;
    p.description = reply.Description();
    p.scan_status = kScanNew;
    p.assigned_com = AssignedComOf(p);
    entries_ << p;
    added << p.id;
    modified_ = true;
  }
  return added;
}

// The comparators set each column's order for reversed = false: data ports run upward, the other
// sortable columns begin with the greater value.
bool SteerlingDoc::Sort(int column, bool reversed) {
  std::function<bool(const RemotePort&, const RemotePort&)> less;
  switch (column) {
    case kColPicture:
      less = [](const RemotePort& a, const RemotePort& b) { return a.scan_status > b.scan_status; };
      break;
    case kColHost:
      less = [](const RemotePort& a, const RemotePort& b) {
        return QString::compare(a.host, b.host, Qt::CaseInsensitive) > 0;
      };
      break;
    case kColPort:
      less = [](const RemotePort& a, const RemotePort& b) { return a.data_port < b.data_port; };
      break;
    case kColAssigned:
      less = [](const RemotePort& a, const RemotePort& b) { return a.assigned_com > b.assigned_com; };
      break;
    case kColSysPw:
      less = [](const RemotePort& a, const RemotePort& b) { return a.password.size() > b.password.size(); };
      break;
    case kColDescription:
      less = [](const RemotePort& a, const RemotePort& b) {
        return QString::compare(a.description, b.description, Qt::CaseInsensitive) > 0;
      };
      break;
    default:
      return false;
  }
  // Reversing swaps the arguments instead of negating the result, as a negated comparison would
  // call equal entries less than each other and break the sort's precondition. Both sorts are
  // stable, so sorting by port and then by host keeps the ports in order within a host.
  if (reversed)
    std::stable_sort(entries_.begin(), entries_.end(), [&](const RemotePort& a, const RemotePort& b) { return less(b, a); });
  else
    std::stable_sort(entries_.begin(), entries_.end(), less);
  return true;
}

std::optional<quint64> SteerlingDoc::FindTarget(const QString& host, uint16_t port) const {
  for (const RemotePort& p : entries_)
    if (p.data_port == port && QString::compare(p.host, host, Qt::CaseInsensitive) == 0) return p.id;
  return std::nullopt;
}

void SteerlingDoc::ScanRegistry() {
  com_ports_ = ScanComPorts(machine_, clock_);
  RecomputeAssigned();
}

// com_ports_ is ordered by number, so if COM3 and COM7 both point at the target the result is 3.
// Expired assignments count as well.
int SteerlingDoc::AssignedComOf(const Target& t) const {
  for (const ComPort& c : com_ports_)
    if (c.validity != kValidityNone && c.data_port == t.data_port &&
        QString::compare(c.host, t.host, Qt::CaseInsensitive) == 0)
      return c.com;
  return 0;
}

void SteerlingDoc::RecomputeAssigned() {
  for (RemotePort& p : entries_) p.assigned_com = AssignedComOf(p);
}

bool SteerlingDoc::Write(const ComPort& p) {
  const bool ok = WriteAssignment(machine_, clock_, p);
  // The scan also follows a failed write, so that com_ports_ shows what the registry holds after
  // the attempt.
  ScanRegistry();
  return ok;
}

bool SteerlingDoc::Assign(quint64 entry, int com, std::optional<int> validity) {
  RemotePort* src = Find(entry);
  const ComPort* dst = FindCom(com);
  if (!src || !dst) return false;
  ComPort p = *dst;
  // Copies only the Target part; the number, the fixed flag and the validity remain those of the
  // COM port.
  static_cast<Target&>(p) = static_cast<const Target&>(*src);
  if (validity)
    p.validity = *validity;
  else if (p.validity < 0)
    p.validity = kValidityUnlimited;
  // Provisional: the scan in Write sets it again, and a lower COM port with the same target then
  // takes precedence.
  src->assigned_com = com;
  return Write(p);
}

bool SteerlingDoc::SetValidity(int com, int validity) {
  const ComPort* c = FindCom(com);
  if (!c) return false;
  ComPort p = *c;
  p.validity = validity;
  return Write(p);
}

bool SteerlingDoc::UpdateCredentials(quint64 entry) {
  const RemotePort* src = Find(entry);
  if (!src) return true;
  const RemotePort copy = *src;
  QList<ComPort> targets;
  // Fixed ports and ports that already hold these credentials are left out. The targets are
  // collected as copies first, then written, and a single scan at the end serves them all.
  for (const ComPort& c : com_ports_)
    if (c.validity != kValidityNone && !c.fixed && c.data_port == copy.data_port &&
        QString::compare(c.host, copy.host, Qt::CaseInsensitive) == 0 && !c.SameCredentials(copy))
      targets << c;
  bool ok = true;
  for (ComPort p : targets) {
    p.password = copy.password;
    p.encryption = copy.encryption;
    p.psk_identity = copy.psk_identity;
    p.preshared_key = copy.preshared_key;
    // A failed write is remembered but does not stop the others.
    ok &= WriteAssignment(machine_, clock_, p);
  }
  if (!targets.isEmpty()) ScanRegistry();
  return ok;
}

std::optional<quint64> SteerlingDoc::ShowTarget(int com, const QString& description_if_new) {
  const ComPort* c = FindCom(com);
  if (!c || c->validity == kValidityNone) return std::nullopt;
  // Looked up first, so that showing the same target twice makes no second entry. Only a new entry
  // marks the document modified, through Append.
  if (auto id = FindTarget(c->host, c->data_port)) return id;
  RemotePort p;
  static_cast<Target&>(p) = static_cast<const Target&>(*c);
  p.description = description_if_new;
  return Append({p}).value(0);
}

}  // namespace portvane::steerling
