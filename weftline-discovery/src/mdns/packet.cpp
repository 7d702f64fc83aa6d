/*
 * Converts between DNS wire format and Message values. Parsing runs a bounds-checked cursor over
 * the datagram, reading the header counts and then each section in wire order, and gives up at the
 * first malformed field. Building appends to a growing buffer in the same order and remembers
 * where each name suffix was written, so later names can point back to it. Both directions share
 * one text form for names, in which dots and backslashes inside a label are escaped, and one limit
 * on a name's wire length.
 */
#include "mdns/packet.hpp"

#include <map>

namespace weftline_discovery::mdns {

namespace {

// A cursor over a datagram it does not own, so the bytes must outlive it. The integer reads check
// the remaining length first and leave the position unchanged when they fail.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

  bool u8(std::uint8_t& out) {
    if (pos_ + 1 > d_.size()) return false;
    out = d_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (pos_ + 2 > d_.size()) return false;
    out = static_cast<std::uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (pos_ + 4 > d_.size()) return false;
    // Each of the upper bytes is widened before its shift, as shifting a promoted int by 24 could
    // reach the sign bit.
    out = std::uint32_t{d_[pos_]} << 24 | std::uint32_t{d_[pos_ + 1]} << 16 | std::uint32_t{d_[pos_ + 2]} << 8 |
          d_[pos_ + 3];
    pos_ += 4;
    return true;
  }

  // A name at the current position; a compression pointer must point strictly before the
  // start of the labels it ends, so every jump goes further back and following them ends.
  bool name(std::string& out) {
    out.clear();
    std::size_t at = pos_;
    // Start of the current run of labels; a pointer ending the run must aim below it. The read
    // position pos_ stays apart from at, which moves through the jumps.
    std::size_t segment = pos_;
    std::size_t wire = 0;
    bool jumped = false;
    for (;;) {
      if (at >= d_.size()) return false;
      const std::uint8_t len = d_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= d_.size()) return false;
        const std::size_t target = (std::size_t{len & 0x3fu} << 8) | d_[at + 1];
        // If a name starts at 40 and its pointer at 45 aims at 12, segment becomes 12 and the next
        // pointer must aim below 12. A pointer to itself or forward fails here, so no loop is
        // possible.
        if (target >= segment) return false;
        // Only the first pointer sets where reading resumes: just after its two bytes, however far
        // back the rest of the name lies.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        segment = target;
        continue;
      }
      // The other two values of the top bits are not plain lengths. Rejecting them also keeps len
      // at 63 or less.
      if ((len & 0xc0) != 0) return false;
      // Counts the expanded name, including labels reached through pointers and the final zero
      // byte, so compression cannot get round the limit.
      wire += 1 + len;
      if (wire > kMaxNameWire) return false;
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        if (out.empty()) out = ".";
        return true;
      }
      if (at + 1 + len > d_.size()) return false;
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(d_[at + 1 + i]);
        // Without the escape, one label "a.b" would read the same as two labels; it becomes
        // "a\.b." and split_labels turns it back.
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('.');
      at += 1 + len;
    }
  }

  std::size_t pos() const { return pos_; }
  // Does no bounds check; callers compare the length with the datagram or record end first.
  void skip(std::size_t n) { pos_ += n; }
  std::size_t size() const { return d_.size(); }
  std::span<const std::uint8_t> data() const { return d_; }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

bool read_question(Reader& r, Question& q) {
  std::uint16_t klass = 0;
  if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return false;
  q.unicast_response = (klass & kClassTopBit) != 0;
  q.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
  return true;
}

// Reads one record and leaves the cursor at the end of its data. The declared data length must
// agree with what the known types really use; otherwise the record fails.
bool read_record(Reader& r, ResourceRecord& rr) {
  std::uint16_t klass = 0, rdlength = 0;
  if (!r.name(rr.name) || !r.u16(rr.type) || !r.u16(klass) || !r.u32(rr.ttl) || !r.u16(rdlength)) return false;
  rr.cache_flush = (klass & kClassTopBit) != 0;
  rr.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  if (end > r.size()) return false;
  switch (rr.type) {
    case kTypeA:
    case kTypeAaaa: {
      const std::size_t want = rr.type == kTypeA ? 4 : 16;
      if (rdlength != want) return false;
      const auto bytes = r.data().subspan(start, want);
      if (rr.type == kTypeA) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        rr.data = boost::asio::ip::address(boost::asio::ip::address_v4(b));
      } else {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        rr.data = boost::asio::ip::address(boost::asio::ip::address_v6(b));
      }
      r.skip(want);
      break;
    }
    case kTypePtr: {
      Ptr p;
      // A name could run past the record's data into the next record, so the cursor must land
      // exactly on the end. After a pointer it stands behind the pointer, not at its target.
      if (!r.name(p.target) || r.pos() != end) return false;
      rr.data = std::move(p);
      break;
    }
    case kTypeSrv: {
      Srv s;
      if (!r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port) || !r.name(s.target) || r.pos() != end) {
        return false;
      }
      rr.data = std::move(s);
      break;
    }
    case kTypeTxt: {
      Txt t;
      while (r.pos() < end) {
        std::uint8_t len = 0;
        // Each string must fit in this record, not merely in the datagram. Empty data gives no
        // strings, while a single zero byte gives one empty string.
        if (!r.u8(len) || r.pos() + len > end) return false;
        const auto bytes = r.data().subspan(r.pos(), len);
        t.strings.emplace_back(bytes.begin(), bytes.end());
        r.skip(len);
      }
      rr.data = std::move(t);
      break;
    }
    default:
      // The bytes of other types are not kept, but skipping them lets the following records still
      // be read.
      rr.data = Other{};
      r.skip(rdlength);
      break;
  }
  return true;
}

bool read_records(Reader& r, std::uint16_t count, std::vector<ResourceRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    ResourceRecord rr;
    if (!read_record(r, rr)) return false;
    out.push_back(std::move(rr));
  }
  return true;
}

// Splits a dotted name into its labels, undoing the escapes; false when a label is empty
// (other than the root) or too long, or the whole name is too long.
bool split_labels(std::string_view name, std::vector<std::string>& labels) {
  labels.clear();
  if (name == "." || name.empty()) return true;
  std::string cur;
  // Starts at 1 for the root's zero byte, matching the count in Reader::name: "_x._udp.local."
  // takes 1 + 3 + 5 + 6 = 15.
  std::size_t wire = 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // An escaped character joins the label without being tested as a separator. A backslash at the
    // very end has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < name.size()) {
      cur.push_back(name[++i]);
      continue;
    }
    if (c == '.') {
      if (cur.empty() || cur.size() > kMaxLabel) return false;
      wire += 1 + cur.size();
      labels.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // Accepts a last label with no final dot, so "a.local" and "a.local." give the same labels.
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return false;
    wire += 1 + cur.size();
    labels.push_back(std::move(cur));
  }
  return wire <= kMaxNameWire;
}

// Builds one message. Recorded offsets count from the start of the buffer, so the header must be
// written through the same Writer. After a failed call the buffer may hold part of a record and
// must be discarded, as build does.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  bool name(std::string_view n) {
    if (!split_labels(n, labels_)) return false;
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      // The key is the whole remaining suffix in lower case, so a match ignores case and the
      // reader gets the spelling written first.
      std::string key;
      for (std::size_t j = i; j < labels_.size(); ++j) {
        key += lower_name(labels_[j]);
        key.push_back('\0');
      }
      // With "_x._udp.local." written at 12, its suffixes are stored at 12, 15 and 20. Writing
      // "a._x._udp.local." then emits the label "a" and the pointer 0xc00c. A pointer ends the
      // name, so no zero byte follows.
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xc000 | it->second));
        return true;
      }
      // A pointer holds a 14-bit offset, so suffixes written further on are not remembered, though
      // they can still point back to earlier ones.
      if (out_.size() < 0x3fff) offsets_.emplace(std::move(key), out_.size());
      u8(static_cast<std::uint8_t>(labels_[i].size()));
      out_.insert(out_.end(), labels_[i].begin(), labels_[i].end());
    }
    u8(0);
    return true;
  }
  bool record(const ResourceRecord& rr) {
    if (!name(rr.name)) return false;
    u16(rr.type);
    u16(static_cast<std::uint16_t>(rr.klass | (rr.cache_flush ? kClassTopBit : 0)));
    u32(rr.ttl);
    const std::size_t len_at = out_.size();
    // Reserves the length field, since compression makes the data's size unknown until it is
    // written. The real value is filled in below: 300 becomes the bytes 0x01 and 0x2c.
    u16(0);
    const std::size_t start = out_.size();
    bool ok = std::visit(
        [&](const auto& d) -> bool {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, Ptr>) {
            return name(d.target);
          } else if constexpr (std::is_same_v<T, Srv>) {
            u16(d.priority);
            u16(d.weight);
            u16(d.port);
            return name(d.target);
          } else if constexpr (std::is_same_v<T, Txt>) {
            // TXT data must hold at least one string, so an empty list is written as one empty
            // string.
            if (d.strings.empty()) u8(0);
            for (const auto& s : d.strings) {
              if (s.size() > 255) return false;
              u8(static_cast<std::uint8_t>(s.size()));
              out_.insert(out_.end(), s.begin(), s.end());
            }
            return true;
          } else if constexpr (std::is_same_v<T, boost::asio::ip::address>) {
            if (d.is_v4()) {
              auto b = d.to_v4().to_bytes();
              out_.insert(out_.end(), b.begin(), b.end());
            } else {
              auto b = d.to_v6().to_bytes();
              out_.insert(out_.end(), b.begin(), b.end());
            }
            return true;
          } else {
            // Other holds no bytes, so its record goes out with a data length of 0.
            return true;
          }
        },
        rr.data);
    if (!ok) return false;
    const std::size_t len = out_.size() - start;
    out_[len_at] = static_cast<std::uint8_t>(len >> 8);
    out_[len_at + 1] = static_cast<std::uint8_t>(len);
    return true;
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> offsets_;
  std::vector<std::string> labels_;
};

}  // namespace

// Folds only A to Z, independent of the locale; UTF-8 bytes must match exactly. Escapes are
// compared as written, not decoded.
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Message> parse(std::span<const std::uint8_t> datagram) {
  Reader r(datagram);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  // The count comes from the sender, but every question uses at least 5 bytes and every record at
  // least 11, so the datagram's size bounds the work.
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (!read_question(r, q)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  if (!read_records(r, an, m.answers) || !read_records(r, ns, m.authorities) || !read_records(r, ar, m.additionals)) {
    return std::nullopt;
  }
  return m;
}

// The four counts go out before the sections, which must follow in the same order for parse to
// assign records correctly.
std::optional<std::vector<std::uint8_t>> build(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (!w.name(q.name)) return std::nullopt;
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) {
      if (!w.record(rr)) return std::nullopt;
    }
  }
  return w.take();
}

}  // namespace weftline_discovery::mdns
