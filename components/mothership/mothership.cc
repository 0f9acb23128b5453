/*
 * Talks to a backup service over HTTP: a request method builds a URL from the base address, the
 * API key and shared parameters, sends it and judges the JSON that comes back. Slices and the
 * rollback notices are PUT through pushChecked, which sends again when no response arrives; the
 * configuration is read by GET; the other calls are single POSTs through postChecked. Both checked
 * paths end in checkReply, which takes a reply only if its "status" is "OK". The key is part of
 * the URLs, so error text that may quote it passes through masked or MaskApiKey.
 */
#include "components/mothership/mothership.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <optional>
#include <thread>
#include <type_traits>

#include "components/logger/logger.h"
#include "scrivel/format.h"

namespace mothership {

namespace {

// Counts the first send too: a push makes at most 5 PUTs, not 1 and 5 more.
constexpr int kPushAttempts = 5;

// The boolean words of the https setting.
[[nodiscard]] std::expected<bool, std::string> parseBool(const std::string& s) {
  // Words match exactly, case included: "True" is taken, while "tRUE", "yes" and a word with a
  // blank around it fall through to the error.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue)
    if (s == w) return true;
  for (auto w : kFalse)
    if (s == w) return false;
  return std::unexpected(scrivel::Sprintf("parsing %v: invalid boolean word", nlohmann::json(s).dump(
                                              -1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// Deepest nesting of arrays and objects that a reply may hold (the reply
// object is level 1), far beyond what any reply of the server nests.
// Reading is iterative, but writing, copying and comparing a value recurse
// once per level, so a reply nested without bound would overflow the stack
// when an error quotes its "status" or "message" or a parser walks it; the
// bound keeps that recursion small also in sanitizer builds.
constexpr int kMaxJsonDepth = 200;

// A DOM builder that keeps the reader's error text and refuses values
// nested deeper than kMaxJsonDepth.
template <class Json>
struct Reader : nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // false switches off the base builder's exceptions, so a failure reaches readWith as a false
  // return from sax_parse.
  explicit Reader(Json& result) : Base(result, false) {}
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    error = ex.what();
    return Base::parse_error(pos, token, ex);
  }
  // The depth test runs first, so a container that is too deep never enters the tree; returning
  // false from a handler makes sax_parse stop.
  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_object() { --depth; return Base::end_object(); }
  bool end_array() { --depth; return Base::end_array(); }
  bool enter() {
    // With the limit of 200, the container that raises depth to 200 is still read and one opened
    // inside it fails. The end handlers take the level off again, so siblings do not add up.
    if (++depth <= kMaxJsonDepth) return true;
    error = "exceeded max depth";
    return false;
  }
  std::string error;
  int depth = 0;
};

// A Reader that keeps a "missingDocs" array of the reply object out of the
// tree and reads its elements straight into bytes: a JSON value per element
// would cost some 23 bytes per byte of the reply. Of the elements that are
// no byte value only the first is kept, as its JSON text. Every other
// member, a "missingDocs" that is no array included, goes into the tree; of
// repeated "missingDocs" members the last counts, as in the tree.
struct MissingDocsReader : Reader<nlohmann::json> {
  using Json = nlohmann::json;
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  MissingDocsReader(Json& result, std::optional<ByteArray>& out) : Reader(result), out(out) {}

  bool key(std::string& k) {
    // Inside a container element a key belongs to that element's own tree, even when it is spelled
    // "missingDocs".
    if (element) return element->key(k);
    // Depth 1 means a member of the reply object itself; a "missingDocs" in a nested object is
    // seen at depth 2 or more and stays in the tree.
    atMissingDocs = depth == 1 && k == "missingDocs";
    if (atMissingDocs) out.reset();
    // The key goes to the tree as well and makes a member there that a captured array never fills;
    // checkReply erases it.
    return Reader::key(k);
  }
  bool null() { return capture ? scalar(Json(nullptr)) : Reader::null(); }
  bool boolean(bool v) { return capture ? scalar(Json(v)) : Reader::boolean(v); }
  bool string(std::string& v) { return capture ? scalar(Json(v)) : Reader::string(v); }
  bool binary(Json::binary_t& v) { return capture ? scalar(Json(v)) : Reader::binary(v); }
  bool number_integer(int64_t v) {
    return capture ? number(v >= 0 && v <= 255, v, Json(v)) : Reader::number_integer(v);
  }
  bool number_unsigned(uint64_t v) { return capture ? number(v <= 255, v, Json(v)) : Reader::number_unsigned(v); }
  bool number_float(double v, const std::string& text) {
    if (!capture) return Reader::number_float(v, text);
    // A float counts as a byte when it is whole and in range: 7.0 and 2.55e2 do, 7.5 and 256.0 do
    // not.
    return number(v >= 0 && v <= 255 && std::trunc(v) == v, v, Json(v));
  }
  bool start_object(std::size_t len) {
    atMissingDocs = false;
    if (!capture) return Reader::start_object(len);
    return enter() && openElement() && element->start_object(len);
  }
  bool start_array(std::size_t len) {
    // The array is counted in depth but not passed to the base builder. Its depth, 2 as a member
    // of the reply object, is kept in capture as the mark by which end_array and closeElement know
    // their level.
    if (!capture && atMissingDocs) {
      atMissingDocs = false;
      if (!enter()) return false;
      out.emplace();
      capture = depth;
      return true;
    }
    if (!capture) return Reader::start_array(len);
    return enter() && openElement() && element->start_array(len);
  }
  bool end_object() {
    if (!capture) return Reader::end_object();
    --depth;
    return element->end_object() && closeElement();
  }
  bool end_array() {
    if (!capture) return Reader::end_array();
    // The old depth is compared: at 2 the "missingDocs" array itself closes and capture goes back
    // to 0, so later members reach the tree again; at 3 or more an array inside it closes.
    if (depth-- == capture) {
      capture = 0;
      return true;
    }
    return element->end_array() && closeElement();
  }

  // One element that is no container (or a value inside one).
  bool scalar(Json v) {
    if (element) return element->handle(std::move(v));
    return notAByte(v);
  }
  template <class N>
  bool number(bool isByte, N v, Json asJson) {
    if (element || !isByte) return scalar(std::move(asJson));
    // After a bad element no more bytes are stored, but index goes on. For [7, 300, 8], 7 is
    // stored, 300 sets BadIndex to 1 and BadText to "300" and empties Bytes, and 8 is just
    // counted.
    if (!out->BadIndex) out->Bytes.push_back(static_cast<uint8_t>(v));
    ++index;
    return true;
  }
  bool notAByte(const Json& v) {
    if (!out->BadIndex) {
      out->BadIndex = index;
      out->BadText = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out->Bytes = {};
    }
    ++index;
    return true;
  }
  // An element that is an array or an object: built as a tree of its own
  // (depth-bounded like the rest), only to be quoted.
  bool openElement() {
    if (!element) element = std::make_unique<ElementDom>(elementValue);
    return true;
  }
  bool closeElement() {
    // The end handlers have already lowered depth, so it equals capture only when the outermost
    // container closes. In [[1,[2]],3] the first ] brings depth to 3 and the element goes on; the
    // second brings it to 2 and finishes it.
    if (depth != capture) return true;
    // The builder refers to elementValue, so it goes before that value is replaced. If it stayed,
    // the next scalar of the array would be taken as part of this element.
    element.reset();
    bool ok = notAByte(elementValue);
    elementValue = Json();
    return ok;
  }

  struct ElementDom : Dom {
    explicit ElementDom(Json& v) : Dom(v, false) {}
    bool handle(Json v) {
      if (v.is_null()) return Dom::null();
      if (v.is_boolean()) return Dom::boolean(v.get<bool>());
      if (v.is_string()) return Dom::string(v.get_ref<std::string&>());
      if (v.is_binary()) return Dom::binary(v.get_binary());
      // Unsigned is tested first because is_number_integer is true for unsigned values too, and
      // int64_t cannot hold those above 2^63-1.
      if (v.is_number_unsigned()) return Dom::number_unsigned(v.get<uint64_t>());
      if (v.is_number_integer()) return Dom::number_integer(v.get<int64_t>());
      return Dom::number_float(v.get<double>(), "");
    }
  };

  std::optional<ByteArray>& out;
  bool atMissingDocs = false;           // the next value is the reply's "missingDocs"
  int capture = 0;                      // depth of the "missingDocs" array being read; 0: none
  size_t index = 0;                     // of the next element of that array
  std::unique_ptr<ElementDom> element;  // while inside an element that is a container
  Json elementValue;
};

// Runs `reader`, which builds `result`, over the JSON value at the start of
// `text`; with `whole`, nothing but blanks may follow it. The value must be
// an object; JSON null gives an empty object.
template <class Json, class Sax>
[[nodiscard]] std::expected<Json, std::string> readWith(const std::string& text, bool whole, Json& result,
                                                        Sax& reader) {
  // False covers both bad syntax and a handler that refused the nesting; reader.error tells which.
  // With `whole` false, {"status":"OK"} xyz is read and the rest ignored; with true it fails.
  if (!Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, whole))
    return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  if (result.is_null()) return Json::object();
  if (!result.is_object())
    return std::unexpected(std::string("cannot read a JSON ") + result.type_name() + " as an object");
  return std::move(result);
}

template <class Json>
[[nodiscard]] std::expected<Json, std::string> readObject(const std::string& text, bool whole) {
  Json result;
  Reader<Json> reader(result);
  return readWith(text, whole, result, reader);
}

// The pointer leads into `obj` and is valid only as long as that member is; null stands for both a
// missing key and a value that is no object.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Gives error messages readable values: the string FAILED comes out without quotes, 5 as 5, a list
// as JSON text, and an absent or null member as <nil>.
std::string jsonText(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Mothership::Mothership(std::string apiKey, std::string baseUri, MothershipOptions options)
    : apiKey_(std::move(apiKey)), baseUri_(std::move(baseUri)), options_(std::move(options)) {}

std::expected<std::shared_ptr<Mothership>, scrivel::Error> Mothership::NewMothership(const std::string& apiKey,
                                                                                      const std::string& hostname,
                                                                                      const std::string& useHttpsStr,
                                                                                      MothershipOptions options) {
  if (apiKey.empty()) return std::unexpected(scrivel::NewStackError("Empty API Key"));
  if (hostname.empty()) return std::unexpected(scrivel::NewStackError("Empty hostname"));
  auto useHttps = parseBool(useHttpsStr);
  if (!useHttps) {
    // Made through a client so that the error text is masked like all others.
    Mothership probe(apiKey, "", {});
    return std::unexpected(probe.masked(
        scrivel::NewStackError("Couldn't parse `useHttpsStr`: %v Err: %v", useHttpsStr, useHttps.error())));
  }
  // hostname goes in unchanged, so it may carry a port. The base gets no final slash because the
  // URL formats start their path with one.
  std::string base = scrivel::Sprintf(*useHttps ? "https://%v" : "http://%v", hostname);
  return std::shared_ptr<Mothership>(new Mothership(apiKey, std::move(base), std::move(options)));
}

std::string Mothership::MaskApiKey(std::string_view text) const {
  // An empty key would be found at pos itself and add nothing to pos, so without this test the
  // loop would never end.
  if (apiKey_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(apiKey_, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kMask);
    // Goes on behind the hit, so hits never overlap and inserted mask text is not searched. With
    // key k1, a/k1/b/k1 becomes a/, the mask, /b/ and the mask again.
    pos = hit + apiKey_.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Keeps the kind of the error: a plain one stays plain, and a stack error keeps its trace, masked
// line by line.
scrivel::Error Mothership::masked(const scrivel::Error& err) const {
  if (err.ok()) return err;
  if (!err.IsStack()) return scrivel::Error::Plain(MaskApiKey(err.Text()));
  std::vector<std::string> trace;
  trace.reserve(err.Stacktrace().size());
  for (const auto& line : err.Stacktrace()) trace.push_back(MaskApiKey(line));
  return scrivel::Error::Stack(MaskApiKey(err.Message()), std::move(trace));
}

const HttpClient& Mothership::http() const { return options_.Client ? *options_.Client : client(); }

JsonReply Mothership::jsonFromResp(const HttpResponse& response) const { return checkReply(response, nullptr); }

// The verdict rests on the body alone; the HTTP status code is not consulted. An Err that is ok
// means success.
JsonReply Mothership::checkReply(const HttpResponse& response, std::optional<ByteArray>* missingDocs) const {
  JsonReply reply;
  if (!response.BodyError.empty()) {
    reply.Err = masked(scrivel::NewStackError("Error reading `response.Body`. Err: %v", response.BodyError));
    return reply;
  }
  std::expected<nlohmann::json, std::string> obj;
  if (missingDocs == nullptr) {
    obj = readObject<nlohmann::json>(response.Body, false);
  } else {
    nlohmann::json result;
    MissingDocsReader reader(result, *missingDocs);
    obj = readWith(response.Body, false, result, reader);
    // Erased only if the last such member was an array; any other value there is the server's data
    // and stays in Object.
    if (obj && *missingDocs) obj->erase("missingDocs");  // the placeholder the tree kept
  }
  if (!obj) {
    reply.Err = masked(scrivel::NewStackError("Error parsing JSON. Response: %v Err: %v", response.Body, obj.error()));
    return reply;
  }
  // Stored before the status is judged, so a caller of jsonFromResp gets the server's object along
  // with the error.
  reply.Object = std::move(*obj);
  const nlohmann::json* status = member(reply.Object, "status");
  // The type is tested before get_ref, which throws on a value that is no string. A "status" of
  // true, or none at all, ends in the error below.
  if (status && status->is_string() && status->get_ref<const std::string&>() == "OK") return reply;
  reply.Err = masked(scrivel::NewStackError("Expected `status`: `OK`. Received: `%v` Message: `%v`", jsonText(status),
                                            jsonText(member(reply.Object, "message"))));
  return reply;
}

void Mothership::retryNotice(const std::string& url, int attempt) const {
  std::string line;
  // The kind of slice is read from the path, so these pieces must match the URL formats in
  // PushSyncSlice, PushOplogSlice and PushMissingDocsSlice.
  if (url.find("sync/v2/slice/") != std::string::npos) {
    line = scrivel::Sprintf("Failed pushing a sync slice. Retry #%d\n", attempt);
  } else if (url.find("oplog/v2/slice/") != std::string::npos) {
    line = scrivel::Sprintf("Failed pushing a oplog slice. Retry #%d\n", attempt);
  } else if (url.find("sync/v2/missingDocsSlice/") != std::string::npos) {
    line = scrivel::Sprintf("Failed pushing a fetch slice. Retry #%d\n", attempt);
  } else {
    // UnknownOplogID and CommonPointFound also end up here, since they push too. This is the one
    // notice that prints the URL, hence the mask.
    line = scrivel::Sprintf("Failed pushing an unknown slice. Url: %v Retry #%d\n", MaskApiKey(url), attempt);
  }
  if (options_.RetryNotice) {
    options_.RetryNotice(line);
    return;
  }
  // One write, so that concurrent notices stay whole lines.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::expected<HttpResponse, scrivel::Error> Mothership::doPushRequest(const std::string& url,
                                                                      std::string_view body) const {
  // The body is the caller's bytes, already in memory: every attempt sends
  // them from their start, with no copy.
  if (auto err = HttpClient::UrlError(url); !err.empty()) {
    // A malformed URL would fail the same way on each attempt, so it is refused before the loop,
    // with no notice or pause.
    return std::unexpected(masked(scrivel::NewStackError("Error creating PUT request. Url: %v Err: %v", url, err)));
  }
  std::string lastErr;
  for (int attempt = 1; attempt <= kPushAttempts; ++attempt) {
    auto reply = http().Do({.Method = "PUT", .Url = url, .Body = body, .ContentType = {}});
    // A response ends the loop, whatever its status code or body; only a send that gave none is
    // repeated. The server may thus get the same PUT twice if its answer was lost.
    if (reply) return std::move(*reply);
    lastErr = std::move(reply.error());
    retryNotice(url, attempt);
    std::this_thread::sleep_for(options_.RetryPause);
  }
  return std::unexpected(masked(scrivel::NewStackError("Error pushing request. Last Err: %v", lastErr)));
}

std::expected<HttpResponse, std::string> Mothership::post(const std::string& url, std::string_view body,
                                                          std::string_view contentType) const {
  // One attempt, and the error text is not masked yet: the caller has to do that, as postChecked
  // does.
  return http().Do({.Method = "POST", .Url = url, .Body = body, .ContentType = contentType});
}

std::expected<nlohmann::json, scrivel::Error> Mothership::postChecked(const std::string& url, std::string_view body,
                                                                      std::string_view contentType,
                                                                      scrivel::Fmt failure,
                                                                      std::optional<ByteArray>* missingDocs) const {
  auto reply = post(url, body, contentType);
  if (!reply) {
    // An empty format returns the client's text as a plain error, without trace or lead-in; Append
    // and PostClustershot use this. Otherwise the format needs one %v for the cause.
    if (failure.text.empty()) return std::unexpected(scrivel::Error::Plain(MaskApiKey(reply.error())));
    return std::unexpected(masked(scrivel::NewStackError(failure, reply.error())));
  }
  auto checked = checkReply(*reply, missingDocs);
  if (!checked.Err.ok()) return std::unexpected(checked.Err);
  return std::move(checked.Object);
}

scrivel::Error Mothership::pushChecked(const std::string& url, std::string_view body) const {
  // Returns here if no attempt got a response. A reply that came but has a bad "status" or an
  // unreadable body is an error without another PUT.
  ASSIGN_OR_RETURN(HttpResponse reply, doPushRequest(url, body));
  return jsonFromResp(reply).Err;
}

// Configuration, oplog and rollback.

std::string Mothership::ConfUrl() const { return scrivel::Sprintf("%v/backup/conf/v2/%v?%v", baseUri_, apiKey_, params()); }

std::expected<Mothership::ConfReply, scrivel::Error> Mothership::fetchConf() const {
  std::string url = ConfUrl();
  auto reply = http().Do({.Method = "GET", .Url = url, .Body = {}, .ContentType = {}});
  if (!reply) return std::unexpected(masked(scrivel::NewStackError("Failure getting conf. Err: %v", reply.error())));
  if (!reply->BodyError.empty()) {
    return std::unexpected(masked(scrivel::NewStackError("Failure reading response body. Err: %v", reply->BodyError)));
  }
  // Unlike in checkReply, nothing may follow the JSON value and no "status" is asked for. The HTTP
  // code is handed on unjudged for GetConf to report.
  auto doc = readObject<conf::Json>(reply->Body, true);
  if (!doc) return std::unexpected(masked(scrivel::NewStackError("Failure parsing conf JSON. Err: %v", doc.error())));
  return ConfReply{std::move(*doc), reply->StatusCode};
}

std::expected<conf::Json, scrivel::Error> Mothership::GetConfJson() const {
  ASSIGN_OR_RETURN(ConfReply reply, fetchConf());
  // Returns the document as received, without the schema check that GetConf makes, so an error
  // body from the server can come back as a value.
  return std::move(reply.Doc);
}

std::expected<conf::ConfPtr, scrivel::Error> Mothership::GetConf() const {
  ASSIGN_OR_RETURN(ConfReply reply, fetchConf());
  auto parsed = conf::ParseConf(reply.Doc, options_.ConfOptions);
  if (parsed) return std::move(*parsed);
  // The schema error alone would name only the first key that an error
  // body lacks; the status and the server's own message say why it came.
  const scrivel::Error& err = parsed.error();
  // For a 403 with {"message":"no"} that fails the schema, the text ends in: HTTP status: 403
  // Message: `no`.
  std::string text = scrivel::Sprintf("%v HTTP status: %v", err.Message(), reply.HttpStatus);
  auto message = reply.Doc.find("message");
  if (message != reply.Doc.end() && message->is_string()) {
    text += scrivel::Sprintf(" Message: `%v`", message->get_ref<const std::string&>());
  }
  return std::unexpected(masked(err.IsStack() ? scrivel::Error::Stack(std::move(text), err.Stacktrace())
                                              : scrivel::Error::Plain(std::move(text))));
}

scrivel::Error Mothership::PushOplogSlice(const std::string& replicaSet, const slice::Slice& slice) const {
  // An absent bounding document is no document: GetOplogID's guard ends the
  // process, as for any caller that breaks this contract.
  slice::OplogID first = slice.FirstDoc ? slice::GetOplogID(*slice.FirstDoc) : slice::GetOplogID(vexno::Value());
  slice::OplogID last = slice.LastDoc ? slice::GetOplogID(*slice.LastDoc) : slice::GetOplogID(vexno::Value());
  std::string url = scrivel::Sprintf("%v/backup/oplog/v2/slice/%v/%v/%v/%v/%v/%v/%v?encoding=%v&%v", baseUri_, apiKey_,
                                     replicaSet, first.TimeFormat(), last.TimeFormat(), last.Hash, slice.NumDocs,
                                     slice.UnzippedSize, slice.CompressionFormat, params());
  return pushChecked(url, slice.Bytes);
}

scrivel::Error Mothership::UnknownOplogID(const std::string& replicaSet) const {
  std::string url =
      scrivel::Sprintf("%v/backup/rollback/v2/unknownOplogID/%v/%v?%v", baseUri_, apiKey_, replicaSet, params());
  return pushChecked(url, {});
}

scrivel::Error Mothership::CommonPointFound(const std::string& replicaSet, const slice::OplogID& oplogID) const {
  std::string url = scrivel::Sprintf("%v/backup/rollback/v2/commonPointFound/%v/%v/%v/%v?%v", baseUri_, apiKey_,
                                     replicaSet, oplogID.TimeFormat(), oplogID.Hash, params());
  return pushChecked(url, {});
}

scrivel::Error Mothership::ResyncRequired(const std::string& replicaSet) const {
  std::string url = scrivel::Sprintf("%v/backup/conf/v2/resync/%v/%v?%v", baseUri_, apiKey_, replicaSet, params());
  auto r = postChecked(url, {}, kTextType, "Error posting resync required. Err: %v");
  // The reply's object is dropped; having one already means that its "status" was "OK".
  return r ? scrivel::Error() : r.error();
}

// Initial sync and missing documents.

std::expected<vexno::ObjectId, scrivel::Error> Mothership::PostSync(const std::string& replicaSetId,
                                                                    const slice::OplogID& startTime,
                                                                    const BodyObject& metainfo) const {
  std::string url = scrivel::Sprintf("%v/backup/sync/v2/start/%v/%v/%v?%v", baseUri_, apiKey_, replicaSetId,
                                     startTime.TimeFormat(), params());
  auto body = toJson(metainfo);
  if (!body) return std::unexpected(masked(body.error()));
  ASSIGN_OR_RETURN(nlohmann::json r, postChecked(url, *body, kJsonType, "Failure posting new sync. Err: %v"));
  const nlohmann::json* syncId = member(r, "syncId");
  if (syncId && syncId->is_string()) {
    // A missing syncId, one that is no string and one that FromHex refuses all go on to the same
    // error, which quotes what came.
    if (auto id = vexno::ObjectId::FromHex(syncId->get_ref<const std::string&>())) return *id;
  }
  return std::unexpected(masked(scrivel::NewStackError("Invalid ObjectID for sync. Received: %v", jsonText(syncId))));
}

scrivel::Error Mothership::PushSyncSlice(const SyncView& sync, const std::string& ns, const slice::Slice& slice) const {
  // ns is the caller's text amid the path, where a raw / would add a segment and a ? would end the
  // path; hence QueryEscape.
  std::string url = scrivel::Sprintf("%v/backup/sync/v2/slice/%v/%v/%v/%v/%v/%v/%v?encoding=%v&%v", baseUri_, apiKey_,
                                     sync.RsId, sync.RemoteId.Hex(), scrivel::QueryEscape(ns), sync.Start.TimeFormat(),
                                     slice.SliceNum, slice.NumDocs, slice.CompressionFormat, params());
  sync.Logger.Logf(scrivel::Level::Debug, "Pushing sync slice. Sync ID: %v Namespace: %v Slice #%v", sync.RemoteId, ns,
                   slice.SliceNum);
  // slice.Bytes is passed as a view and read again on each attempt, so the slice must stay
  // unchanged until this returns.
  return pushChecked(url, slice.Bytes);
}

scrivel::Error Mothership::EndSync(const SyncView& sync, const slice::OplogID& end) const {
  std::string url = scrivel::Sprintf("%v/backup/sync/v2/end/%v/%v/%v/%v?%v", baseUri_, apiKey_, sync.RsId,
                                     sync.RemoteId.Hex(), end.TimeFormat(), params());
  sync.Logger.Logf(scrivel::Level::Info, "Ending sync. ID: %v", sync.RemoteId);
  auto r = postChecked(url, {}, kJsonType, "Error posting end sync. Err: %v");
  return r ? scrivel::Error() : r.error();
}

std::expected<MissingDocsReply, scrivel::Error> Mothership::PostMissingDocs(const std::string& syncId,
                                                                            const slice::OplogID& startTime) const {
  std::string url = scrivel::Sprintf("%v/backup/sync/v2/startMissingDocs/%v/%v/%v?%v", baseUri_, apiKey_, syncId,
                                     startTime.TimeFormat(), params());
  MissingDocsReply reply;
  // The pointer selects MissingDocsReader, so the array lands in MissingDocs as bytes and is
  // absent from Object. An element that is no byte is no error here: it is left in BadIndex and
  // BadText for the caller to judge.
  ASSIGN_OR_RETURN(reply.Object, postChecked(url, {}, kJsonType, "Error posting fetch. Err: %v", &reply.MissingDocs));
  return reply;
}

scrivel::Error Mothership::PushMissingDocsSlice(const FetchView& missing, const std::string& ns,
                                                const slice::Slice& slice) const {
  std::string url = scrivel::Sprintf("%v/backup/sync/v2/missingDocsSlice/%v/%v/%v/%v/%v/%v?encoding=%v&%v", baseUri_,
                                     apiKey_, missing.SyncId, missing.TaskId, scrivel::QueryEscape(ns), slice.SliceNum,
                                     slice.NumDocs, slice.CompressionFormat, params());
  missing.Logger.Logf(scrivel::Level::Debug, "Pushing fetch slice. Task ID: %v Namespace: %v Slice #%v", missing.TaskId,
                      ns, slice.SliceNum);
  return pushChecked(url, slice.Bytes);
}

scrivel::Error Mothership::FinishMissingDocs(const FetchView& missing, const slice::OplogID& end) const {
  std::string url = scrivel::Sprintf("%v/backup/sync/v2/endMissingDocs/%v/%v/%v/%v/%v?%v", baseUri_, apiKey_,
                                     missing.SyncId, missing.TaskId, end.TimeFormat(), end.Hash, params());
  missing.Logger.Logf(scrivel::Level::Info, "Finishing fetch. Task ID: %v", missing.TaskId);
  auto r = postChecked(url, {}, kJsonType, "Error posting finish fetch. Err: %v");
  return r ? scrivel::Error() : r.error();
}

// Cluster snapshot.

std::expected<nlohmann::json, scrivel::Error> Mothership::PostClustershot(const std::string& clusterId) const {
  std::string url =
      scrivel::Sprintf("%v/backup/clustershot/v2/start/%v/%v?%v", baseUri_, apiKey_, clusterId, params());
  return postChecked(url, {}, kJsonType, "");
}

scrivel::Error Mothership::FinishClustershot(const ClustershotView& clustershot) const {
  std::string url = scrivel::Sprintf("%v/backup/clustershot/v2/end/%v/%v/%v?%v", baseUri_, apiKey_,
                                     clustershot.ClusterId, clustershot.Id, params());
  clustershot.Logger.Logf(scrivel::Level::Info, "Finishing clustershot.");
  auto r = postChecked(url, {}, kJsonType, "Error posting finish clustershot. Err: %v");
  return r ? scrivel::Error() : r.error();
}

scrivel::Error Mothership::BalancerUnstoppable(const ClustershotView& clustershot) const {
  // The same endpoint as in FailedClustershot; only the form body tells the two cases apart.
  std::string url = scrivel::Sprintf("%v/backup/clustershot/v2/failed/%v/%v/%v?%v", baseUri_, apiKey_,
                                     clustershot.ClusterId, clustershot.Id, params());
  clustershot.Logger.Logf(scrivel::Level::Info, "Can't stop the balancer.");
  auto r = postChecked(url, "balancerStopFailure=true", kTextType, "Error posting balancer unstoppable. Err: %v");
  return r ? scrivel::Error() : r.error();
}

scrivel::Error Mothership::FailedClustershot(const ClustershotView& clustershot,
                                             const std::vector<std::string>& failures) const {
  std::string url = scrivel::Sprintf("%v/backup/clustershot/v2/failed/%v/%v/%v?%v", baseUri_, apiKey_,
                                     clustershot.ClusterId, clustershot.Id, params());
  std::string form;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i) form.push_back('&');
    // The failures a and b give failed_0=a&failed_1=b, and an empty list gives an empty body that
    // is still posted. Escaping keeps an & or = inside a failure from being read as a new pair.
    form += scrivel::Sprintf("failed_%d=%v", i, scrivel::QueryEscape(failures[i]));
  }
  clustershot.Logger.Logf(scrivel::Level::Info, "Failed clustershot. Failures: %v", failures);
  auto r = postChecked(url, form, kTextType, "Error posting failed clustershot. Err: %v");
  return r ? scrivel::Error() : r.error();
}

// Log shipping.

scrivel::Error Mothership::Append(const scrivel::LogPtr& log) {
  std::string url = scrivel::Sprintf("%v/backup/agentlog/v2/log/%v?%v", baseUri_, apiKey_, params());
  std::string body = logger::ShippingForm(*log);
  // No second attempt is made: if the send fails, the record is not kept here and the caller gets
  // a plain error.
  auto r = postChecked(url, body, kTextType, "");
  return r ? scrivel::Error() : r.error();
}

}  // namespace mothership
