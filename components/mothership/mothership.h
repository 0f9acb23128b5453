// Mothership: the backup-server client.
//
// Holds the API key and the base URI ("http://<address>" or
// "https://<address>"), both fixed when it is made. Every operation builds
// one request URL ("<baseUri>/backup/<endpoint>/<apiKey>/<values>?<params>"),
// sends it through the shared HttpClient and reads the reply; nothing is
// kept between calls. Only the PUTs (slice uploads, two rollback reports)
// are retried, by doPushRequest; a reply that arrives is never retried.
//
// Replies: every reply but the configuration document must be a JSON object
// whose "status" is "OK" (jsonFromResp); the HTTP status code plays no part.
// A reply that nests arrays and objects deeper than 200 levels (the reply
// object is level 1) is refused as not JSON ("exceeded max depth") while it
// is read, before anything recursive walks it.
//
// Secrets: the API key travels only in request paths. Every error that an
// operation returns and every line that the client prints has the key
// replaced by kMask (MaskApiKey).
//
// Threads: a Mothership is immutable once made; any number of threads may
// call any operation at once. Every operation blocks its caller until the
// reply has been read (an upload through all its attempts); none is
// cancelled.
//
// It is also the log-shipping Appender (see Append) and serves the narrow
// views that the capture tasks declare; the operations of the sync, the
// fetch and the snapshot take the small view records below, so this client
// includes no task header.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/conf/conf.h"
#include "components/mothership/json_body.h"
#include "components/mothership/transport.h"
#include "components/slice/oplog_id.h"
#include "components/slice/slice.h"
#include "scrivel/error.h"
#include "scrivel/logger.h"
#include "vexno/bson.h"

namespace mothership {

// What the client reads of an initial sync.
struct SyncView {
  std::string RsId;          // the backup source's replica-set id
  vexno::ObjectId RemoteId;  // the sync id PostSync returned
  slice::OplogID Start;      // the start position sent with PostSync
  scrivel::Logger Logger;    // the sync's logger
};

// What the client reads of a missing-document fetch.
struct FetchView {
  std::string SyncId;  // the earlier sync's id, as the configuration gave it
  std::string TaskId;  // the "missingDocsId" of PostMissingDocs' reply
  scrivel::Logger Logger;
};

// What the client reads of a cluster snapshot.
struct ClustershotView {
  std::string ClusterId;
  std::string Id;  // the "clustershotId" of PostClustershot's reply
  scrivel::Logger Logger;
};

// A reply checked by jsonFromResp: the decoded object (empty when none
// could be decoded) and the failure, if any.
struct JsonReply {
  nlohmann::json Object;
  scrivel::Error Err;
};

// A reply array of byte values, read without a JSON value per element.
struct ByteArray {
  // The elements, one byte each; empty once an element is no byte value.
  std::vector<uint8_t> Bytes;
  // The first element that is no byte value (a whole number from 0 to
  // 255), if any: its index and its compact JSON text.
  std::optional<size_t> BadIndex;
  std::string BadText;
};

// PostMissingDocs' reply: the reply object, but for a "missingDocs" member
// that is an array, which comes as MissingDocs instead (the last of
// repeated "missingDocs" members counts).
struct MissingDocsReply {
  nlohmann::json Object;
  std::optional<ByteArray> MissingDocs;
};

struct MothershipOptions {
  // The transport; null: the process-wide client().
  const HttpClient* Client = nullptr;
  // The pause after each failed upload attempt.
  std::chrono::milliseconds RetryPause{10000};
  // Receives each retry notice (one line); null: one write to standard error.
  std::function<void(const std::string&)> RetryNotice = {};
  // Handed to ParseConf by GetConf.
  conf::ParseOptions ConfOptions = {};
};

class Mothership final : public scrivel::Appender {
 public:
  static constexpr const char* kTypeName = "*mothership.Mothership";
  // What MaskApiKey puts in place of the key: fixed, whatever the key.
  static constexpr std::string_view kMask = "********";
  static constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
  static constexpr std::string_view kTextType = "text/plain; charset=UTF-8";

  // Checks, in order: an empty apiKey fails with "Empty API Key", an empty
  // hostname with "Empty hostname", a useHttpsStr that is not one of 1 t T
  // TRUE true True 0 f F FALSE false False with "Couldn't parse
  // `useHttpsStr`: %v Err: %v". `hostname` is used unchanged.
  [[nodiscard]] static std::expected<std::shared_ptr<Mothership>, scrivel::Error> NewMothership(const std::string& apiKey,
                                                                                   const std::string& hostname,
                                                                                   const std::string& useHttpsStr,
                                                                                   MothershipOptions options = {});

  // `text` with every occurrence of the API key (from the left, without
  // overlaps) replaced by kMask.
  std::string MaskApiKey(std::string_view text) const;

  // Configuration, oplog and rollback.
  // A document that ParseConf refuses fails with ParseConf's error, its
  // message followed by " HTTP status: <code>" and, when the document has a
  // text "message", " Message: `<message>`" (masked like every error): a
  // server that refuses the agent (a wrong API key, say) answers with an
  // error body instead of a document. The status never decides whether a
  // document is accepted.
  [[nodiscard]] std::expected<conf::ConfPtr, scrivel::Error> GetConf() const;
  std::string ConfUrl() const;
  [[nodiscard]] std::expected<conf::Json, scrivel::Error> GetConfJson() const;
  // REQUIRES: slice.FirstDoc and slice.LastDoc are present.
  scrivel::Error PushOplogSlice(const std::string& replicaSet, const slice::Slice& slice) const;
  scrivel::Error UnknownOplogID(const std::string& replicaSet) const;
  scrivel::Error CommonPointFound(const std::string& replicaSet, const slice::OplogID& oplogID) const;
  scrivel::Error ResyncRequired(const std::string& replicaSet) const;

  // Initial sync and missing documents. The Push/End/Finish operations
  // write their record through the view's logger before sending.
  [[nodiscard]] std::expected<vexno::ObjectId, scrivel::Error> PostSync(const std::string& replicaSetId,
                                                          const slice::OplogID& startTime,
                                                          const BodyObject& metainfo) const;
  scrivel::Error PushSyncSlice(const SyncView& sync, const std::string& ns, const slice::Slice& slice) const;
  scrivel::Error EndSync(const SyncView& sync, const slice::OplogID& end) const;
  [[nodiscard]] std::expected<MissingDocsReply, scrivel::Error> PostMissingDocs(const std::string& syncId,
                                                                                const slice::OplogID& startTime) const;
  scrivel::Error PushMissingDocsSlice(const FetchView& missing, const std::string& ns,
                                      const slice::Slice& slice) const;
  scrivel::Error FinishMissingDocs(const FetchView& missing, const slice::OplogID& end) const;

  // Cluster snapshot.
  [[nodiscard]] std::expected<nlohmann::json, scrivel::Error> PostClustershot(const std::string& clusterId) const;
  scrivel::Error FinishClustershot(const ClustershotView& clustershot) const;
  scrivel::Error BalancerUnstoppable(const ClustershotView& clustershot) const;
  scrivel::Error FailedClustershot(const ClustershotView& clustershot, const std::vector<std::string>& failures) const;

  // Log shipping: POSTs one record as a form to the log endpoint, once.
  scrivel::Error Append(const scrivel::LogPtr& log) override;
  std::string TypeName() const override { return kTypeName; }

  // The retried PUT of every upload: up to five attempts, each sending
  // `body` (the caller's bytes, never copied) from its start; a transport
  // error writes a retry notice and pauses; any reply ends the attempts.
  [[nodiscard]] std::expected<HttpResponse, scrivel::Error> doPushRequest(const std::string& url, std::string_view body) const;
  // The reply convention; the object is returned with a status failure too.
  JsonReply jsonFromResp(const HttpResponse& response) const;

  const std::string& baseUri() const { return baseUri_; }

 private:
  Mothership(std::string apiKey, std::string baseUri, MothershipOptions options);

  const HttpClient& http() const;
  // The configuration reply: the decoded document and the reply's HTTP
  // status, which only the error of a refused document shows.
  struct ConfReply {
    conf::Json Doc;
    long HttpStatus = 0;
  };
  [[nodiscard]] std::expected<ConfReply, scrivel::Error> fetchConf() const;
  // `err` with the key masked in its message and trace.
  scrivel::Error masked(const scrivel::Error& err) const;
  // One POST; returns the reply, or the transport error's text (unmasked).
  [[nodiscard]] std::expected<HttpResponse, std::string> post(const std::string& url, std::string_view body,
                                                std::string_view contentType) const;
  // POSTs and checks the reply; a transport error becomes a StackError
  // made from `failure`, a template with one "%v" for the cause, or, when
  // `failure` is empty, a plain error with the cause's own text.
  // With `missingDocs`, the reply is read as by checkReply.
  [[nodiscard]] std::expected<nlohmann::json, scrivel::Error> postChecked(
      const std::string& url, std::string_view body, std::string_view contentType, scrivel::Fmt failure,
      std::optional<ByteArray>* missingDocs = nullptr) const;
  // jsonFromResp; with `missingDocs`, a "missingDocs" array of the reply
  // object is read into it and left out of the object.
  JsonReply checkReply(const HttpResponse& response, std::optional<ByteArray>* missingDocs) const;
  // PUTs through doPushRequest and checks the reply.
  scrivel::Error pushChecked(const std::string& url, std::string_view body) const;
  void retryNotice(const std::string& url, int attempt) const;

  std::string apiKey_;
  std::string baseUri_;
  MothershipOptions options_;
};

using MothershipPtr = std::shared_ptr<Mothership>;

// The %v text of a JSON value as errors show it: a text unquoted, an
// absent or null value "<nil>", anything else as compact JSON.
std::string jsonText(const nlohmann::json* value);

}  // namespace mothership
