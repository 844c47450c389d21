// DNS wire format for multicast DNS: parsing untrusted datagrams and building our own.
// Pure functions on values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandrel::net {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsTypeSrv = 33;
inline constexpr uint16_t kDnsTypeNsec = 47;
inline constexpr uint16_t kDnsTypeAny = 255;
inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr uint16_t kDnsFlagResponse = 0x8000;
inline constexpr uint16_t kDnsFlagAuthoritative = 0x0400;

// A domain name as its labels, without the empty root label. Labels are raw bytes: an instance
// label may hold dots, "+", "/" and "=".
using DnsName = std::vector<std::string>;

// "a.b.local." for log lines; dots inside labels are not escaped.
std::string DnsNameText(const DnsName& n);
// Equality as DNS wants it: ASCII letters without regard to case.
bool DnsNameEqual(const DnsName& a, const DnsName& b);
// Splits "a.b.local." into labels (for names we write ourselves; no escapes).
DnsName DnsNameFromText(std::string_view text);

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  uint16_t cls = kDnsClassIn;
  bool unicast = false;  // the QU bit, the top bit of the class
};

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t cls = kDnsClassIn;
  bool flush = false;  // the cache-flush bit, the top bit of the class
  uint32_t ttl = 0;
  // Decoded data, by type.
  DnsName target;                  // PTR: the instance; SRV: the host
  uint16_t priority = 0;           // SRV
  uint16_t weight = 0;             // SRV
  uint16_t port = 0;               // SRV
  std::array<uint8_t, 16> addr{};  // A: the first 4 bytes; AAAA: all 16
  std::vector<uint8_t> rdata;      // TXT and any other type: the raw data
};

// True when two records have the same name, type and data (the TTL aside).
bool SameRecordData(const DnsRecord& a, const DnsRecord& b);

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
  bool IsResponse() const { return (flags & kDnsFlagResponse) != 0; }
};

// Largest datagram we read or write.
inline constexpr size_t kMaxDnsPacket = 9000;

// Parses one datagram. A truncated packet, a label running past the end, a compression pointer
// that does not point strictly backwards, a name longer than 255 bytes, or record data that
// disagrees with its length all give an error; nothing is read outside `data`.
core::Result<DnsMessage> ParseDnsMessage(std::span<const uint8_t> data);

// Writes a message, compressing repeated name suffixes. Labels longer than 63 bytes are
// our own bug and are cut.
std::vector<uint8_t> BuildDnsMessage(const DnsMessage& m);

}  // namespace tandrel::net
