#include "client/client.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/json.h"
#include "url/url.h"
#include "util/ascii.h"
#include "util/large.h"

namespace tarmesh {
namespace {

constexpr const char* kLoggerName = "tarmesh-create-remote";

// The level number is the low 32 bits of LogLevel, cut and not clamped, so
// 2^32 + 2 selects debug just as 2 does.
std::int32_t logger_level(std::int64_t log_level) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(log_level));
}

// The fields of eventResponse as JSON keys.
enum class Field { None, ID, Success, Error };

// The JSON key of a field, as error texts name it.
const char* field_key(Field field) {
  switch (field) {
    case Field::ID:
      return "id";
    case Field::Success:
      return "success";
    case Field::Error:
      return "error";
    case Field::None:
      break;
  }
  return "";
}

// Whether `key` equals `name` (ASCII lower case) under simple case folding.
// Besides the ASCII letters only two characters fold into ASCII: U+017F LATIN
// SMALL LETTER LONG S to "s" and U+212A KELVIN SIGN to "k"; any other non-ASCII
// character cannot match an ASCII name.
bool equal_fold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i == key.size()) return false;
    const auto byte = static_cast<unsigned char>(key[i]);
    char got = 0;
    if (byte < 0x80) {
      got = ascii::ToLower(static_cast<char>(byte));
      i += 1;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      got = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      got = 'k';
      i += 3;
    } else {
      return false;
    }
    if (got != want) return false;
  }
  return i == key.size();
}

// The field a key of the reply object fills: its exact JSON key, or one equal
// to it under case folding.
Field match_field(std::string_view key) {
  for (const Field field : {Field::ID, Field::Success, Field::Error}) {
    if (equal_fold(key, field_key(field))) return field;
  }
  return Field::None;
}

// The name of a kind of JSON value, as type errors give it.
const char* kind_name(json::ValueKind kind) {
  switch (kind) {
    case json::ValueKind::Object:
      return "object";
    case json::ValueKind::Array:
      return "array";
    case json::ValueKind::String:
      return "string";
    case json::ValueKind::Number:
      return "number";
    case json::ValueKind::Bool:
      return "bool";
    case json::ValueKind::Null:
      break;
  }
  return "null";
}

// Fills an eventResponse from the parts of one JSON value. Only the top-level
// object's members count: the reader is told to skip every other value (the
// members that fill no field, values of the wrong kind, anything nested below
// a member) unkept, long texts come in pieces that gather where they cost
// their length once (large::Text), and no number is kept beyond what "success"
// can hold, so a reply needs no more memory than the id and error text it
// holds. Type mismatches do not stop the reader: the first one is kept and
// reported once the whole value has been read, so that syntax errors still
// take precedence.
class ReplyDecoder final : public json::SelectiveHandler {
 public:
  explicit ReplyDecoder(eventResponse& out) : out_(out) {}

  const std::optional<Error>& mismatch() const { return mismatch_; }

  bool Wants(json::ValueKind kind) override {
    if (!in_record_) {
      // The reply itself: only an object fills the record, and null leaves it zeroed.
      if (kind == json::ValueKind::Object) return true;
      if (kind != json::ValueKind::Null) {
        record_mismatch("json: cannot unmarshal " + std::string(kind_name(kind)) +
                        " into value of type eventResponse");
      }
      return false;
    }
    // A member's value: the fields take a string or a number; null leaves a
    // field as it is.
    const Field field = std::exchange(pending_, Field::None);
    const bool fits =
        field == Field::Success ? kind == json::ValueKind::Number : kind == json::ValueKind::String;
    if (field == Field::None || kind == json::ValueKind::Null) return false;
    if (!fits) {
      mismatch_for(field, kind_name(kind));
      return false;
    }
    text_ = field == Field::ID ? &out_.ID : field == Field::Error ? &out_.Error : nullptr;
    // A later member fills the field again: the earlier text goes now, not
    // once the new one is whole beside it.
    if (text_ != nullptr) std::string().swap(*text_);
    return true;
  }

  // A piece of the text now wanted, or else of a member name far longer than
  // any field's.
  void Piece(std::string_view piece) override {
    if (text_ != nullptr) {
      long_text_.Append(piece);
    } else {
      long_key_ = true;
    }
  }

  void BeginObject() override { in_record_ = true; }
  void EndObject() override {}
  // Only the top-level object and its fields' values are reported.
  void BeginArray() override {}
  void EndArray() override {}
  void Bool(bool /*b*/) override {}
  void Null() override {}

  void Key(std::string_view name) override {
    pending_ = std::exchange(long_key_, false) ? Field::None : match_field(name);
  }

  void String(std::string_view text) override {
    std::string& field = *std::exchange(text_, nullptr);
    if (long_text_.size() == 0) {
      field.assign(text);
      return;
    }
    long_text_.Append(text);
    field = long_text_.Take();
  }

  // Numbers come only for "success", which takes an integer literal within
  // the signed 64-bit range. The error names the kind, not the literal: it may
  // be as long as the reply.
  void Number(std::string_view literal) override {
    std::int64_t number = 0;
    const char* end = literal.data() + literal.size();
    const auto [stop, ec] = std::from_chars(literal.data(), end, number);
    if (ec == std::errc() && stop == end) {
      out_.Success = number;
    } else {
      mismatch_for(Field::Success, "number");
    }
  }
  void LongNumber(bool /*integer*/) override { mismatch_for(Field::Success, "number"); }

 private:
  void mismatch_for(Field field, std::string_view kind) {
    const char* type = field == Field::Success ? "int64" : "string";
    record_mismatch("json: cannot unmarshal " + std::string(kind) + " into field eventResponse." +
                    field_key(field) + " of type " + type);
  }

  void record_mismatch(std::string text) {
    if (!mismatch_) mismatch_.emplace(std::move(text));
  }

  eventResponse& out_;
  std::optional<Error> mismatch_;
  bool in_record_ = false;       // the top-level object has begun
  Field pending_ = Field::None;  // the field the last member name matched
  std::string* text_ = nullptr;  // the text field the value now reported fills, while its pieces come
  large::Text long_text_;        // ... and its pieces so far
  bool long_key_ = false;        // pieces of a member name have come
};

}  // namespace

const tarmesh::Error& AsError(const CreateEventError& error) {
  if (const auto* response_error = std::get_if<EventResponseError>(&error)) return response_error->Err;
  return std::get<tarmesh::Error>(error);
}

Result<eventResponse> DecodeEventResponse(io::Source& body) {
  eventResponse response;
  ReplyDecoder decoder(response);
  if (Status read = json::ReadValue(body, decoder); !read) return std::move(read).error();
  if (decoder.mismatch()) return *decoder.mismatch();
  return response;
}

namespace {

// The event document as a request body: made into the transport's buffers as
// they go out, and made again for a redirect that keeps the body.
class EventBody final : public http::BodyProducer {
 public:
  explicit EventBody(std::unique_ptr<json::DocumentProducer> document) : document_(std::move(document)) {}
  std::uint64_t size() const override { return document_->size(); }
  void Rewind() override { document_->Rewind(); }
  std::size_t Produce(char* buffer, std::size_t capacity) override {
    return document_->Produce(buffer, capacity);
  }

 private:
  std::unique_ptr<json::DocumentProducer> document_;
};

// The event as its debug entry shows it: each field named in `secret_fields`
// holds the mask instead of its value. The copy refers to the event's names
// and values, so it must not outlive `event`.
value::Record masked(const value::Record& event, std::span<const std::string> secret_fields) {
  value::Record::Members members(event.members().begin(), event.members().end());
  for (value::Member& member : members) {
    if (std::find(secret_fields.begin(), secret_fields.end(), member.name()) != secret_fields.end()) {
      member.value = value::Value::text(flag::kMask);
    }
  }
  value::Record shown;
  shown.assign(std::move(members));
  return shown;
}

}  // namespace

Client::Client(const config::Config& config, std::unique_ptr<http::Client> http_client,
               logging::Logger& logger)
    : Config(config), HttpClient(std::move(http_client)), Logger(logger) {}

Status Client::Login() {
  const std::string url_text = Config.ServerAddr + "/tarMesh/login";
  // Checked before the URL, so an empty password wins over a malformed address.
  if (Config.Password.empty()) return Error("no password specified");
  auto parsed = url::Parse(url_text);
  if (!parsed) return std::move(parsed).error();

  // Only the status of the final reply counts, so the transport need not read the body.
  http::Request request{.method = "POST",
                        .url = parsed->String(),
                        .headers = {},
                        .body = {},
                        .producer = {},
                        .read_body = false};
  Logger.Debug("prepare to login", "url", parsed->Redacted(), "username", Config.User);
  request.body = url::EncodeForm({{"username", Config.User}, {"password", Config.Password}});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});

  auto sent = HttpClient->Send(request);
  if (!sent) return std::move(sent).error();
  const int status = (*sent)->status();
  sent->reset();
  if (status != 200) return Error("failed with response code " + std::to_string(status));
  Logger.Debug("login successful", "status", status);
  return {};
}

Result<eventResponse, CreateEventError> Client::CreateEvent(const value::Record& event,
                                                            const TokenGenerator& token_generator,
                                                            std::span<const std::string> secret_fields) {
  auto parsed = url::Parse(Config.ServerAddr + "/tarMesh/events");
  if (!parsed) return CreateEventError(std::move(parsed).error());

  http::Request request{.method = "POST",
                        .url = parsed->String(),
                        .headers = {},
                        .body = {},
                        .producer = {},
                        .read_body = true};
  if (secret_fields.empty()) {
    Logger.Debug("prepare to create event", "url", parsed->Redacted(), "event", event);
  } else if (Logger.Enabled(logging::Level::Debug)) {
    Logger.Debug("prepare to create event", "url", parsed->Redacted(), "event", masked(event, secret_fields));
  }
  // The document is made while it is sent; whatever could fail is checked here.
  auto document = json::NewDocumentProducer(event);
  if (!document) return CreateEventError(std::move(document).error());
  request.producer = std::make_unique<EventBody>(std::move(*document));
  request.headers.push_back({"Content-Type", "application/json"});

  if (token_generator) {
    auto token = token_generator(Config.GenerateAuthTokenPath, Config.SharedToken, Config.User);
    if (!token) return CreateEventError(std::move(token).error());
    Logger.Debug("setting header auth token");
    request.headers.push_back({"Authorization", "Token " + *token});
  }

  auto sent = HttpClient->Send(request);
  if (!sent) return CreateEventError(std::move(sent).error());
  const int status = (*sent)->status();
  Logger.Debug("tarmesh status code", "status", status);

  auto decoded = DecodeEventResponse((*sent)->body());
  // Nothing more is read from the reply: close it before judging it.
  sent->reset();
  if (!decoded) return CreateEventError(EventResponseError{status, std::move(decoded).error()});
  if (status == 400) return CreateEventError(EventResponseError{status, Error(std::move(decoded->Error))});
  if (status != 201) {
    // Deliberate: the text ends in a space, and callers match it byte for byte.
    return CreateEventError(Error("failed to create event status code " + std::to_string(status) + " "));
  }
  Logger.Debug("event created", "status", status, "event_id", decoded->ID);
  return std::move(decoded).value();
}

void Client::Prepare() {
  HttpClient->Prepare(Config.ServerAddr);
}

logging::Logger NewLogger(const config::Config& config, int fd) {
  return logging::Logger(kLoggerName, logger_level(config.LogLevel), fd);
}

Client NewClient(const config::Config& config, logging::Logger& logger,
                 const HttpClientMaker& make_http_client) {
  http::Options options;
  options.timeout = http::kSendTimeLimit;
  options.verify_tls = config.ServerTls;
  options.user_agent = std::string("tarmesh-create-remote/") + config::Version;
  return Client(config, make_http_client(std::move(options)), logger);
}

}  // namespace tarmesh
