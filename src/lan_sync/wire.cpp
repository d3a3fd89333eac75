/*
 * Turns LAN messages, encrypted frames and pairing handshakes into JSON text and back, and seals
 * messages into frames. The writers append members by hand in a fixed order; the readers parse
 * through RecordSax, which refuses repeated known members, and then fetch each member by name and
 * type. Outgoing data goes from WireMessage to JSON, is encrypted in place, is base64url coded and
 * becomes frame text. Incoming text is first read as an EncryptedFrame, then decoded with the
 * secret, and its plaintext is parsed only after decryption succeeds. Errors come back as a failed
 * Result, and no state is kept between calls.
 */
#include "lan_sync/wire.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "common/base64.hpp"
#include "common/os_random.hpp"
#include "common/sha256.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

namespace {

// Containers that may be open at once, the top one included: the 129th nested object or array ends
// the parse.
constexpr size_t kMaxDepth = 128;

using Names = std::unordered_set<std::string_view>;
// The members of all message kinds together, because the kind is not yet known while parsing. A
// repeated member is refused even where the message's own kind does not use it.
const Names kWireMembers{"kind",
                         "terminal_id",
                         "terminal_code",
                         "host_terminal_code",
                         "cutoff_seq",
                         "tables",
                         "last_received_seq",
                         "acknowledged_through",
                         "events",
                         "snapshot_id",
                         "row_count",
                         "table",
                         "after",
                         "rows",
                         "last",
                         "complete"};
const Names kEventMembers{"seq", "event_id", "origin_terminal_id", "entity", "record_id",
                          "op",  "payload",  "created_at"};
const Names kFrameMembers{"invite_id", "nonce", "ciphertext"};
const Names kHandshakeMembers{"kind", "request_id", "terminal_id", "display_name", "public_key", "message"};
const Names kNoMembers{};

// Builds the document while applying the record rules: inside a record a
// defined member may come once; inside free values the last of a repeated
// member wins. Only the top record's `events` array (when the schema has one)
// holds records of its own.
class RecordSax : public nlohmann::json_sax<json> {
 public:
  // Only the pointer to the set is kept, so the set must outlive the parse.
  RecordSax(const Names* top, bool has_events) : top_(top), has_events_(has_events) {}
  json root;
  // Empty until a handler refuses the input or the parser reports a syntax error.
  std::string error;

  // A null is stored like any other value: the member then counts as present and fails later on
  // its type, not as missing.
  bool null() override { return put(json(nullptr), false); }
  bool boolean(bool v) override { return put(json(v), false); }
  bool number_integer(number_integer_t v) override { return put(json(v), false); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v), false); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v), false); }
  bool string(string_t& v) override { return put(json(std::move(v)), false); }
  bool binary(binary_t&) override { return stop("binary values are not JSON"); }
  bool start_object(std::size_t) override { return put(json::object(), true); }
  bool start_array(std::size_t) override { return put(json::array(), true); }
  // Popping makes the enclosing container the current one again, so the next value or key belongs
  // to it.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Only names listed for the current record are checked. With kWireMembers, a second "kind"
  // fails, while an unlisted "x" given as 1 and then 2 passes and ends as 2. Levels that are not
  // records have no list at all.
  bool key(string_t& k) override {
    Level& l = stack_.back();
    if (l.members && l.members->contains(k)) {
      if (!l.seen.insert(k).second) return stop("duplicate field `" + k + "`");
    }
    key_ = std::move(k);
    return true;
  }
  // Keeps a reason that is already recorded, since that one is more exact than the parser's.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // Record checks its members for repeats, Events is the array whose object items become records,
  // and Free checks nothing.
  enum class Kind { Record, Events, Free };
  struct Level {
    // Points into the parent's storage. It stays valid because a parent gains no further element
    // until this level has been popped, so no growing array moves a container that is still open.
    json* value;
    Kind kind;
    const Names* members;  // record levels only
    std::unordered_set<std::string> seen;
  };

  bool stop(std::string why) {
    error = std::move(why);
    return false;
  }

  // Stores a value in the open container and, if it is a container itself, opens a level for it.
  // In {"events":[{"seq":1,"payload":{"seq":2,"seq":3}}]} the root is a Record, the array is
  // Events, its item is a Record with kEventMembers and the payload is Free, so the payload's
  // repeated seq is allowed and ends as 3.
  bool put(json v, bool container) {
    Kind kind = Kind::Free;
    const Names* members = nullptr;
    json* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
      kind = Kind::Record;
      members = top_;
    } else {
      Level& parent = stack_.back();
      // The depth test limits this to the top object: a member named events inside a payload stays
      // a free value.
      if (parent.kind == Kind::Record && stack_.size() == 1 && has_events_ && key_ == "events") kind = Kind::Events;
      else if (parent.kind == Kind::Events && v.is_object()) {
        kind = Kind::Record;
        members = &kEventMembers;
      }
      // The kind was settled above because v is moved from here, after which its type can no
      // longer be asked.
      if (parent.value->is_object()) {
        slot = &((*parent.value)[key_] = std::move(v));
      } else {
        parent.value->push_back(std::move(v));
        slot = &parent.value->back();
      }
    }
    if (container) {
      // Scalars never reach this test, so only containers count towards the depth.
      if (stack_.size() >= kMaxDepth) return stop("nesting is too deep");
      stack_.push_back(Level{slot, kind, members, {}});
    }
    return true;
  }

  const Names* top_;
  bool has_events_;
  std::vector<Level> stack_;
  // One key is enough for all levels: a value directly follows its key, and put uses the key
  // before any nested object can overwrite it.
  std::string key_;
};

// The final true makes the parser demand the end of input, so text after the document is an error.
// A valid document that is not an object, such as [], is refused afterwards.
Result<json> read_object(std::string_view text, const Names* members, bool has_events) {
  RecordSax sax(members, has_events);
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (!ok) return fail(sax.error.empty() ? "invalid JSON" : sax.error);
  if (!sax.root.is_object()) return fail("expected a JSON object");
  return std::move(sax.root);
}

// The pointer leads into o and is good only while o lives and the member is not changed.
Result<const json*> member(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return fail(std::string("missing field `") + name + "`");
  return &*it;
}

Result<std::string> text_member(const json& o, const char* name) {
  VPOS_TRY_ASSIGN(auto m, member(o, name));
  if (!m->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return m->get<std::string>();
}

// nlohmann::json holds parsed non-negative integers as unsigned and negative ones as signed, and
// is_number_integer is true for both, hence two branches. -5 takes the first; 9223372036854775807
// passes the second and 9223372036854775808 fails. 1.0 is a float and is refused too.
Result<int64_t> i64_member(const json& o, const char* name) {
  VPOS_TRY_ASSIGN(auto m, member(o, name));
  const json& v = *m;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return int64_t(v.get<uint64_t>());
  return fail(std::string("invalid value for `") + name + "`: expected a signed 64-bit integer");
}

Result<bool> bool_member(const json& o, const char* name) {
  VPOS_TRY_ASSIGN(auto m, member(o, name));
  if (!m->is_boolean()) return fail(std::string("invalid type for `") + name + "`: expected a boolean");
  return m->get<bool>();
}

// Checks presence and types only; which entities and operations make sense is not decided here.
// The payload may be any JSON value, even null, but must be there.
Result<LanEvent> lan_event_from(const json& o) {
  if (!o.is_object()) return fail("invalid type for an event: expected an object");
  LanEvent e;
  VPOS_TRY_ASSIGN(e.seq, i64_member(o, "seq"));
  VPOS_TRY_ASSIGN(e.event_id, text_member(o, "event_id"));
  VPOS_TRY_ASSIGN(e.origin_terminal_id, text_member(o, "origin_terminal_id"));
  VPOS_TRY_ASSIGN(e.entity, text_member(o, "entity"));
  VPOS_TRY_ASSIGN(e.record_id, text_member(o, "record_id"));
  VPOS_TRY_ASSIGN(e.op, text_member(o, "op"));
  VPOS_TRY_ASSIGN(auto p, member(o, "payload"));
  e.payload = *p;
  VPOS_TRY_ASSIGN(e.created_at, text_member(o, "created_at"));
  return e;
}

// One malformed event fails the whole list, so a caller never gets part of a batch. An empty array
// is valid, and the number of events is not limited here.
Result<std::vector<LanEvent>> events_from(const json& o) {
  VPOS_TRY_ASSIGN(auto m, member(o, "events"));
  if (!m->is_array()) return fail("invalid type for `events`: expected an array");
  std::vector<LanEvent> out;
  out.reserve(m->size());
  for (const json& item : *m) {
    VPOS_TRY_ASSIGN(auto e, lan_event_from(item));
    out.push_back(std::move(e));
  }
  return out;
}

struct KindName {
  WireKind kind;
  const char* name;
};
// Serves both directions: wire_kind_name looks up the text and read_wire_message the kind. A new
// kind needs a row here, or it is written with an empty name and refused when read.
constexpr KindName kKinds[] = {
    {WireKind::Pair, "pair"},
    {WireKind::PairAccepted, "pair_accepted"},
    {WireKind::PairStatus, "pair_status"},
    {WireKind::PairWaiting, "pair_waiting"},
    {WireKind::PairDenied, "pair_denied"},
    {WireKind::PairComplete, "pair_complete"},
    {WireKind::PairCompleteAck, "pair_complete_ack"},
    {WireKind::Sync, "sync"},
    {WireKind::SyncResult, "sync_result"},
    {WireKind::PairSnapshot, "pair_snapshot"},
    {WireKind::SnapshotPage, "snapshot_page"},
    {WireKind::SnapshotRows, "snapshot_rows"},
    {WireKind::SnapshotExpired, "snapshot_expired"},
};

// Quotes and escapes a string, leaving non-ASCII text as UTF-8. The strict handler throws
// json::exception on invalid UTF-8, which the message, frame and handshake writers catch and
// return as a failure.
std::string str(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::strict); }

// The name is written without escaping, so it must be a plain literal; only the value goes through
// str.
void add_text(std::string& out, const char* name, const std::string& value) {
  out += '"';
  out += name;
  out += "\":";
  out += str(value);
}
void add_int(std::string& out, const char* name, int64_t value) {
  out += '"';
  out += name;
  out += "\":";
  out += std::to_string(value);
}

// The same after a comma: a member that follows another.
void then_text(std::string& out, const char* name, const std::string& value) {
  out += ',';
  add_text(out, name, value);
}
void then_int(std::string& out, const char* name, int64_t value) {
  out += ',';
  add_int(out, name, value);
}

// The members written here must match those lan_event_from demands, as it refuses an event that
// lacks one.
void append_event(std::string& out, const LanEvent& e) {
  out += '{';
  add_int(out, "seq", e.seq);
  then_text(out, "event_id", e.event_id);
  then_text(out, "origin_terminal_id", e.origin_terminal_id);
  then_text(out, "entity", e.entity);
  then_text(out, "record_id", e.record_id);
  then_text(out, "op", e.op);
  out += ",\"payload\":";
  out += canonical_json(e.payload);
  then_text(out, "created_at", e.created_at);
  out += '}';
}

}  // namespace

const char* wire_kind_name(WireKind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.name;
  return "";
}

// Does not catch what str throws: a caller whose event may hold invalid UTF-8 has to expect a
// json::exception.
std::string write_lan_event(const LanEvent& e) {
  std::string out;
  append_event(out, e);
  return out;
}

// Writes the kind and terminal_id for every message, then what the kind adds. A Sync from t1 with
// cursor 7 and no events gives
// {"kind":"sync","terminal_id":"t1","last_received_seq":7,"events":[]}. Fields the kind does not
// use are dropped silently.
Result<std::string> write_wire_message(const WireMessage& m) {
  try {
    std::string out;
    out.reserve(128);
    out += "{\"kind\":\"";
    out += wire_kind_name(m.kind);
    out += "\",";
    add_text(out, "terminal_id", m.terminal_id);
    switch (m.kind) {
      case WireKind::PairAccepted:
        then_int(out, "terminal_code", m.terminal_code);
        then_int(out, "host_terminal_code", m.host_terminal_code);
        then_int(out, "cutoff_seq", m.cutoff_seq);
        out += ",\"tables\":";
        // Anything but an object is sent as {}, because the reader refuses other types for this
        // member.
        out += canonical_json(m.tables.is_object() ? m.tables : json::object());
        break;
      case WireKind::Sync:
      case WireKind::SyncResult:
        // The two sync kinds differ only in their cursor: the request says what its sender has
        // received, the result what it acknowledges.
        if (m.kind == WireKind::Sync) then_int(out, "last_received_seq", m.last_received_seq);
        else then_int(out, "acknowledged_through", m.acknowledged_through);
        out += ",\"events\":[";
        for (size_t i = 0; i < m.events.size(); ++i) {
          if (i) out += ',';
          append_event(out, m.events[i]);
        }
        out += ']';
        break;
      case WireKind::PairSnapshot:
        then_int(out, "terminal_code", m.terminal_code);
        then_int(out, "host_terminal_code", m.host_terminal_code);
        then_int(out, "cutoff_seq", m.cutoff_seq);
        then_text(out, "snapshot_id", m.snapshot_id);
        then_int(out, "row_count", m.row_count);
        break;
      case WireKind::SnapshotPage:
        then_text(out, "snapshot_id", m.snapshot_id);
        then_text(out, "table", m.table);
        then_int(out, "after", m.after);
        break;
      case WireKind::SnapshotRows:
        then_text(out, "snapshot_id", m.snapshot_id);
        then_text(out, "table", m.table);
        out += ",\"rows\":";
        out += canonical_json(m.rows.is_array() ? m.rows : json::array());
        then_int(out, "last", m.last);
        out += m.complete ? ",\"complete\":true" : ",\"complete\":false";
        break;
      case WireKind::SnapshotExpired: then_text(out, "snapshot_id", m.snapshot_id); break;
      // The remaining kinds consist of kind and terminal_id alone.
      default: break;
    }
    out += '}';
    return out;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Demands each member that the message's kind needs and ignores the others, whose fields keep
// their defaults in the result. A change to a kind's members has to be made here and in
// write_wire_message alike.
Result<WireMessage> read_wire_message(std::string_view text) {
  VPOS_TRY_ASSIGN(auto o, read_object(text, &kWireMembers, true));
  std::string kind;
  VPOS_TRY_ASSIGN(kind, text_member(o, "kind"));
  WireMessage m;
  bool known = false;
  for (const KindName& k : kKinds)
    if (kind == k.name) {
      m.kind = k.kind;
      known = true;
    }
  if (!known) return fail("unknown variant `" + kind + "`");
  VPOS_TRY_ASSIGN(m.terminal_id, text_member(o, "terminal_id"));
  switch (m.kind) {
    case WireKind::PairAccepted: {
      VPOS_TRY_ASSIGN(m.terminal_code, i64_member(o, "terminal_code"));
      VPOS_TRY_ASSIGN(m.host_terminal_code, i64_member(o, "host_terminal_code"));
      VPOS_TRY_ASSIGN(m.cutoff_seq, i64_member(o, "cutoff_seq"));
      VPOS_TRY_ASSIGN(auto t, member(o, "tables"));
      if (!t->is_object()) return fail("invalid type for `tables`: expected an object");
      // Moves the tables out instead of copying them. The cast is sound because o is a local,
      // non-const object, and this member is not read again.
      m.tables = std::move(const_cast<json&>(*t));
      break;
    }
    case WireKind::Sync: {
      VPOS_TRY_ASSIGN(m.last_received_seq, i64_member(o, "last_received_seq"));
      VPOS_TRY_ASSIGN(m.events, events_from(o));
      break;
    }
    case WireKind::SyncResult: {
      VPOS_TRY_ASSIGN(m.acknowledged_through, i64_member(o, "acknowledged_through"));
      VPOS_TRY_ASSIGN(m.events, events_from(o));
      break;
    }
    case WireKind::PairSnapshot: {
      VPOS_TRY_ASSIGN(m.terminal_code, i64_member(o, "terminal_code"));
      VPOS_TRY_ASSIGN(m.host_terminal_code, i64_member(o, "host_terminal_code"));
      VPOS_TRY_ASSIGN(m.cutoff_seq, i64_member(o, "cutoff_seq"));
      VPOS_TRY_ASSIGN(m.snapshot_id, text_member(o, "snapshot_id"));
      VPOS_TRY_ASSIGN(m.row_count, i64_member(o, "row_count"));
      break;
    }
    case WireKind::SnapshotPage: {
      VPOS_TRY_ASSIGN(m.snapshot_id, text_member(o, "snapshot_id"));
      VPOS_TRY_ASSIGN(m.table, text_member(o, "table"));
      VPOS_TRY_ASSIGN(m.after, i64_member(o, "after"));
      break;
    }
    case WireKind::SnapshotRows: {
      VPOS_TRY_ASSIGN(m.snapshot_id, text_member(o, "snapshot_id"));
      VPOS_TRY_ASSIGN(m.table, text_member(o, "table"));
      VPOS_TRY_ASSIGN(auto r, member(o, "rows"));
      if (!r->is_array()) return fail("invalid type for `rows`: expected an array");
      m.rows = std::move(const_cast<json&>(*r));
      VPOS_TRY_ASSIGN(m.last, i64_member(o, "last"));
      VPOS_TRY_ASSIGN(m.complete, bool_member(o, "complete"));
      break;
    }
    case WireKind::SnapshotExpired: {
      VPOS_TRY_ASSIGN(m.snapshot_id, text_member(o, "snapshot_id"));
      break;
    }
    default: break;
  }
  return m;
}

// The invite_id stays outside the ciphertext, so it can be read before the secret is at hand.
Result<std::string> write_encrypted_frame(const EncryptedFrame& f) {
  try {
    std::string out = "{";
    add_text(out, "invite_id", f.invite_id);
    then_text(out, "nonce", f.nonce);
    then_text(out, "ciphertext", f.ciphertext);
    out += '}';
    return out;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<EncryptedFrame> read_encrypted_frame(std::string_view text) {
  VPOS_TRY_ASSIGN(auto o, read_object(text, &kFrameMembers, false));
  EncryptedFrame f;
  VPOS_TRY_ASSIGN(f.invite_id, text_member(o, "invite_id"));
  VPOS_TRY_ASSIGN(f.nonce, text_member(o, "nonce"));
  VPOS_TRY_ASSIGN(f.ciphertext, text_member(o, "ciphertext"));
  return f;
}

// A rejection carries only its message; hello and challenge share the other four members. The
// literals end in a comma because add_text writes none.
Result<std::string> write_pairing_handshake(const PairingHandshake& h) {
  try {
    std::string out = "{\"kind\":";
    if (h.kind == HandshakeKind::Rejected) {
      out += "\"rejected\",";
      add_text(out, "message", h.message);
    } else {
      out += h.kind == HandshakeKind::Hello ? "\"hello\"," : "\"challenge\",";
      add_text(out, "request_id", h.request_id);
      then_text(out, "terminal_id", h.terminal_id);
      then_text(out, "display_name", h.display_name);
      then_text(out, "public_key", h.public_key);
    }
    out += '}';
    return out;
  } catch (const json::exception& e) {
    return fail(std::string("Encode LAN pairing response: ") + e.what());
  }
}

Result<PairingHandshake> read_pairing_handshake(std::string_view text) {
  VPOS_TRY_ASSIGN(auto o, read_object(text, &kHandshakeMembers, false));
  std::string kind;
  VPOS_TRY_ASSIGN(kind, text_member(o, "kind"));
  PairingHandshake h;
  if (kind == "rejected") {
    h.kind = HandshakeKind::Rejected;
    VPOS_TRY_ASSIGN(h.message, text_member(o, "message"));
    // Returns before the identity members are asked for, since a rejection does not have them.
    return h;
  }
  if (kind == "hello") h.kind = HandshakeKind::Hello;
  else if (kind == "challenge") h.kind = HandshakeKind::Challenge;
  else return fail("unknown variant `" + kind + "`");
  VPOS_TRY_ASSIGN(h.request_id, text_member(o, "request_id"));
  VPOS_TRY_ASSIGN(h.terminal_id, text_member(o, "terminal_id"));
  VPOS_TRY_ASSIGN(h.display_name, text_member(o, "display_name"));
  VPOS_TRY_ASSIGN(h.public_key, text_member(o, "public_key"));
  return h;
}

// Unlike read_object it accepts any top value, also an array or a scalar. The depth limit and the
// refusal of trailing text still apply.
Result<json> read_lan_json(std::string_view text) {
  // Free-value rules everywhere: a record schema with no members.
  RecordSax sax(&kNoMembers, false);
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (!ok) return fail(sax.error.empty() ? "invalid JSON" : sax.error);
  return std::move(sax.root);
}

namespace {
// Hashing gives the 32 bytes of the key whatever the length of the secret.
std::array<uint8_t, 32> frame_key(const std::vector<uint8_t>& secret) { return sha256_of(secret); }
}  // namespace

// The sealed data is the ciphertext followed by its 16-byte tag, the layout decode_encrypted_frame
// splits again.
Result<std::string> encode_encrypted_frame(std::string_view invite_id, const std::vector<uint8_t>& secret,
                                           const WireMessage& m) {
  auto key = frame_key(secret);
  // The same secret always gives the same key, so each frame needs a fresh nonce: GCM loses its
  // protection when a nonce is repeated under one key.
  std::array<uint8_t, 12> nonce{};
  if (auto r = fill_os_random(nonce.data(), nonce.size()); !r) {
    // Without randomness no frame can be sealed safely; the process stops.
    std::fprintf(stderr, "[VorthanePOS] OS random source failed: %s\n", r.error().message.c_str());
    std::abort();
  }
  auto plain = write_wire_message(m);
  if (!plain) return fail("Encode sync message: " + plain.error().message);
  std::string sealed = std::move(*plain);
  size_t len = sealed.size();
  // Makes room for the tag behind the text: a 100-byte message becomes 116 bytes. The data pointer
  // is taken only after this, because resizing may move the buffer.
  sealed.resize(len + 16);
  auto* data = reinterpret_cast<uint8_t*>(sealed.data());
  std::string err = gcm_encrypt_in_place(key.data(), nonce.data(), data, len, data + len);
  // Comes before the result is looked at, so the key is wiped whether or not the encryption
  // worked.
  OPENSSL_cleanse(key.data(), key.size());
  if (!err.empty()) return fail("Encrypt sync message");
  EncryptedFrame f{std::string(invite_id), base64url_encode(nonce.data(), nonce.size()), base64url_encode(sealed)};
  auto out = write_encrypted_frame(f);
  if (!out) return fail("Encode encrypted frame: " + out.error().message);
  return out;
}

// The caller supplies the secret that belongs to the frame's invite_id. A wrong secret or altered
// ciphertext ends in the authentication failure, before any JSON is parsed.
Result<WireMessage> decode_encrypted_frame(const EncryptedFrame& f, const std::vector<uint8_t>& secret) {
  auto nonce = base64url_decode(f.nonce);
  if (!nonce) return fail("Malformed sync nonce");
  auto sealed = base64url_decode(f.ciphertext);
  if (!sealed) return fail("Malformed encrypted sync frame");
  // The length must be checked here, because gcm_decrypt is handed only a pointer to the nonce.
  if (nonce->size() != 12) return fail("Malformed sync nonce length");
  // Without this, the subtraction below would wrap around for data shorter than a tag. Exactly 16
  // bytes passes and means an empty message.
  if (sealed->size() < 16) return fail("LAN peer authentication failed");
  auto key = frame_key(secret);
  Bytes plain;
  size_t len = sealed->size() - 16;
  bool ok = gcm_decrypt(key.data(), nonce->data(), sealed->data(), len, sealed->data() + len, plain);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return fail("LAN peer authentication failed");
  auto m = read_wire_message(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!m) return fail("Decode sync message: " + m.error().message);
  return m;
}

}  // namespace vpos
