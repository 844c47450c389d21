// DNS message parsing and building. Every read is checked against the end of the datagram.
#include "net/mdns_packet.h"

#include <algorithm>
#include <unordered_map>

namespace tandrel::net {
namespace {

const core::Error& ErrTruncated = core::Error::Fixed("mdns: truncated packet");
const core::Error& ErrPointer = core::Error::Fixed("mdns: bad name compression pointer");
const core::Error& ErrLabel = core::Error::Fixed("mdns: bad label");
const core::Error& ErrNameLength = core::Error::Fixed("mdns: name too long");
const core::Error& ErrRdata = core::Error::Fixed("mdns: record data does not fit its length");

// The 255-byte limit counts the name as written on the wire: every label plus its length byte,
// plus the final zero byte for the root.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;
constexpr size_t kHeaderSize = 12;

// Folds only ASCII letters; bytes above 127 pass through unchanged, which is the case rule
// DnsNameEqual applies.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over one datagram. Every read checks the bytes that remain before it touches them, and
// a failed U16 or U32 leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}

  bool U16(uint16_t& v) {
    // pos_ never passes d_.size(): reads advance it only after this check, and set_pos is only
    // given record ends that were checked against the size, so the subtraction cannot wrap.
    if (d_.size() - pos_ < 2) return false;
    v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (d_.size() - pos_ < 4) return false;
    v = static_cast<uint32_t>(d_[pos_]) << 24 | static_cast<uint32_t>(d_[pos_ + 1]) << 16 |
        static_cast<uint32_t>(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return true;
  }

  // Reads a possibly compressed name at the cursor. Each pointer must point before the start
  // of the run of labels it ends (and past the header), so the walk always moves backwards
  // and stops.
  core::Error Name(DnsName& out) {
    out.clear();
    size_t p = pos_;
    size_t limit = pos_;
    // Starts at 1 for the root byte; each label adds its length plus one. For example, "a.local"
    // totals 1 + 2 + 6 = 9.
    size_t total = 1;
    bool jumped = false;
    for (;;) {
      if (p >= d_.size()) return ErrTruncated;
      uint8_t len = d_[p];
      // The top bits 11 mark a compression pointer: a 14-bit offset from the start of the packet.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= d_.size()) return ErrTruncated;
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | d_[p + 1];
        // Only the first pointer moves the cursor, to just past its two bytes, because the name as
        // stored in place ends there; later jumps only move p.
        if (!jumped) {
          pos_ = p + 2;
          jumped = true;
        }
        // For example, a name starting at offset 40 may point to 20, and from there only below 20.
        // Offsets inside the 12-byte header are refused.
        if (target >= limit || target < kHeaderSize) return ErrPointer;
        limit = target;
        p = target;
        continue;
      }
      // Prefixes 01 and 10 are refused.
      if ((len & 0xC0) != 0) return ErrLabel;
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return {};
      }
      // The check is written as a subtraction so it cannot overflow; p < size holds here.
      if (d_.size() - p - 1 < len) return ErrTruncated;
      total += len + 1u;
      if (total > kMaxName) return ErrNameLength;
      // Labels keep their exact bytes and case; comparison folds case later.
      out.emplace_back(reinterpret_cast<const char*>(d_.data() + p + 1), len);
      p += 1u + len;
    }
  }

  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  size_t size() const { return d_.size(); }
  std::span<const uint8_t> data() const { return d_; }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

core::Error ReadQuestion(Reader& r, DnsQuestion& q) {
  if (auto e = r.Name(q.name)) return e;
  uint16_t cls = 0;
  if (!r.U16(q.type) || !r.U16(cls)) return ErrTruncated;
  // The top bit of the class is the QU bit, so it is split off before the class is stored.
  q.unicast = (cls & 0x8000) != 0;
  q.cls = cls & 0x7FFF;
  return {};
}

core::Error ReadRecord(Reader& r, DnsRecord& rec) {
  if (auto e = r.Name(rec.name)) return e;
  uint16_t cls = 0;
  uint16_t rdlen = 0;
  if (!r.U16(rec.type) || !r.U16(cls) || !r.U32(rec.ttl) || !r.U16(rdlen)) return ErrTruncated;
  rec.flush = (cls & 0x8000) != 0;
  rec.cls = cls & 0x7FFF;
  // The whole rdata must lie inside the packet before it is decoded, so end never passes the
  // packet's end.
  if (r.size() - r.pos() < rdlen) return ErrTruncated;
  size_t start = r.pos();
  size_t end = start + rdlen;
  // Names in PTR and SRV data may be pointers to anywhere earlier in the packet, so they go
  // through Name rather than being sliced from the rdata.
  switch (rec.type) {
    case kDnsTypePtr:
      if (auto e = r.Name(rec.target)) return e;
      break;
    case kDnsTypeSrv:
      if (!r.U16(rec.priority) || !r.U16(rec.weight) || !r.U16(rec.port)) return ErrTruncated;
      if (auto e = r.Name(rec.target)) return e;
      break;
    case kDnsTypeA:
      // Address records must have exactly their address size; the bytes were already
      // bounds-checked above.
      if (rdlen != 4) return ErrRdata;
      std::copy_n(r.data().begin() + start, 4, rec.addr.begin());
      break;
    case kDnsTypeAaaa:
      if (rdlen != 16) return ErrRdata;
      std::copy_n(r.data().begin() + start, 16, rec.addr.begin());
      break;
    default:
      rec.rdata.assign(r.data().begin() + start, r.data().begin() + end);
      break;
  }
  // Decoding that ran past rdlen is an error. Decoding that stopped short leaves the rest of the
  // rdata unread, and set_pos skips it.
  if (r.pos() > end) return ErrRdata;
  r.set_pos(end);
  return {};
}

// Builds one message. It remembers where each name suffix was first written so that later names
// can point back to it.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  // Tries the longest suffix first. For example, after "_tandrel._udp.local" has been written,
  // "x._tandrel._udp.local" becomes label x followed by a pointer. A pointer ends the name, so no
  // zero byte follows it.
  void Name(const DnsName& n) {
    for (size_t i = 0; i < n.size(); ++i) {
      std::string key = SuffixKey(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return;
      }
      // Only offsets below 0x4000 fit in a pointer's 14 bits. Suffixes written later are still
      // written in full, just not remembered.
      if (out_.size() < 0x4000) offsets_.emplace(std::move(key), out_.size());
      // The same 63-byte cut is used in SuffixKey, so keys match the bytes that were actually
      // written.
      size_t len = std::min(n[i].size(), kMaxLabel);
      U8(static_cast<uint8_t>(len));
      Bytes(n[i].data(), len);
    }
    U8(0);
  }

  std::vector<uint8_t>& out() { return out_; }

 private:
  // A length byte precedes each label, so {"ab","c"} and {"a","bc"} give different keys.
  static std::string SuffixKey(const DnsName& n, size_t from) {
    std::string k;
    for (size_t i = from; i < n.size(); ++i) {
      size_t len = std::min(n[i].size(), kMaxLabel);
      k += static_cast<char>(len);
      // Exact bytes: instance names are device ids, in which case matters.
      k.append(n[i], 0, len);
    }
    return k;
  }

  std::vector<uint8_t> out_;
  std::unordered_map<std::string, size_t> offsets_;
};

void WriteRecord(Writer& w, const DnsRecord& r) {
  w.Name(r.name);
  w.U16(r.type);
  w.U16(static_cast<uint16_t>(r.cls | (r.flush ? 0x8000 : 0)));
  w.U32(r.ttl);
  size_t len_at = w.out().size();
  // A placeholder for rdlen, filled in once the data is written and its compressed size is known.
  w.U16(0);
  size_t start = w.out().size();
  switch (r.type) {
    case kDnsTypePtr:
      w.Name(r.target);
      break;
    case kDnsTypeSrv:
      w.U16(r.priority);
      w.U16(r.weight);
      w.U16(r.port);
      w.Name(r.target);
      break;
    case kDnsTypeA:
      w.Bytes(r.addr.data(), 4);
      break;
    case kDnsTypeAaaa:
      w.Bytes(r.addr.data(), 16);
      break;
    default:
      w.Bytes(r.rdata.data(), r.rdata.size());
      break;
  }
  // The length counts the bytes actually written, including any pointers inside the target name.
  size_t len = w.out().size() - start;
  w.out()[len_at] = static_cast<uint8_t>(len >> 8);
  w.out()[len_at + 1] = static_cast<uint8_t>(len);
}

}  // namespace

std::string DnsNameText(const DnsName& n) {
  std::string s;
  for (const auto& l : n) {
    s += l;
    s += '.';
  }
  // The empty name (the root) prints as ".".
  return s.empty() ? "." : s;
}

bool DnsNameEqual(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (Lower(a[i][j]) != Lower(b[i][j])) return false;
    }
  }
  return true;
}

// Empty labels are dropped, so "a..b." gives {"a","b"}, and both "" and "." give the empty name.
DnsName DnsNameFromText(std::string_view text) {
  DnsName n;
  while (!text.empty()) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) dot = text.size();
    if (dot > 0) n.emplace_back(text.substr(0, dot));
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return n;
}

// Any error in any entry discards the whole message; no partial result is returned.
core::Result<DnsMessage> ParseDnsMessage(std::span<const uint8_t> data) {
  Reader r(data);
  DnsMessage m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(m.id) || !r.U16(m.flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar)) {
    return core::Fail(ErrTruncated);
  }
  // Counts are not trusted for allocation: every entry takes at least five bytes, so a count
  // larger than the packet runs into its end.
  for (uint16_t i = 0; i < qd; ++i) {
    DnsQuestion q;
    if (auto e = ReadQuestion(r, q)) return core::Fail(e);
    m.questions.push_back(std::move(q));
  }
  // The three record sections are read in wire order into their own lists.
  for (auto [count, list] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      DnsRecord rec;
      if (auto e = ReadRecord(r, rec)) return core::Fail(e);
      list->push_back(std::move(rec));
    }
  }
  return m;
}

// A single Writer serves the whole message, so compression reaches across questions and all three
// sections.
std::vector<uint8_t> BuildDnsMessage(const DnsMessage& m) {
  Writer w;
  w.U16(m.id);
  w.U16(m.flags);
  w.U16(static_cast<uint16_t>(m.questions.size()));
  w.U16(static_cast<uint16_t>(m.answers.size()));
  w.U16(static_cast<uint16_t>(m.authorities.size()));
  w.U16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.Name(q.name);
    w.U16(q.type);
    w.U16(static_cast<uint16_t>(q.cls | (q.unicast ? 0x8000 : 0)));
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *list) WriteRecord(w, r);
  }
  return std::move(w.out());
}

// Class, cache-flush bit and TTL are ignored; names are compared without regard to ASCII case.
bool SameRecordData(const DnsRecord& a, const DnsRecord& b) {
  if (a.type != b.type || !DnsNameEqual(a.name, b.name)) return false;
  switch (a.type) {
    case kDnsTypePtr:
      return DnsNameEqual(a.target, b.target);
    case kDnsTypeSrv:
      return a.port == b.port && a.priority == b.priority && a.weight == b.weight &&
             DnsNameEqual(a.target, b.target);
    case kDnsTypeA:
    case kDnsTypeAaaa:
      return a.addr == b.addr;
    default:
      return a.rdata == b.rdata;
  }
}

}  // namespace tandrel::net
