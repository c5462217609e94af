#include "client/client.h"

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/json.h"
#include "url/url.h"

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
      got = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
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

// Fills an eventResponse from the parts of one JSON value. Only the top-level
// object's members count; anything nested below them is skipped. Type
// mismatches do not stop the reader: the first one is kept and reported once
// the whole value has been read, so that syntax errors still take precedence.
class ReplyDecoder final : public json::Handler {
 public:
  explicit ReplyDecoder(eventResponse& out) : out_(out) {}

  const std::optional<Error>& mismatch() const { return mismatch_; }

  void BeginObject() override {
    if (depth_ == 0) {
      in_record_ = true;
    } else {
      mismatch_for(take_field(), "object");
    }
    ++depth_;
  }
  void EndObject() override { --depth_; }
  void BeginArray() override {
    mismatch_for(take_field(), "array");
    ++depth_;
  }
  void EndArray() override { --depth_; }

  void Key(std::string_view name) override {
    if (at_member()) pending_ = match_field(name);
  }

  void String(std::string_view text) override {
    const Field field = take_field();
    if (field == Field::ID) {
      out_.ID.assign(text);
    } else if (field == Field::Error) {
      out_.Error.assign(text);
    } else {
      mismatch_for(field, "string");
    }
  }

  void Number(std::string_view literal) override {
    const Field field = take_field();
    if (field == Field::Success) {
      store_success(literal);
    } else {
      mismatch_for(field, "number");
    }
  }

  void Bool(bool /*b*/) override { mismatch_for(take_field(), "bool"); }

  // A null leaves the field as it is; a top-level null leaves the record zeroed.
  void Null() override { (void)take_field(); }

 private:
  // Whether the value or key now arriving is directly inside the top-level object.
  bool at_member() const { return in_record_ && depth_ == 1; }

  // The field the value now arriving belongs to; None for values that fill no field.
  Field take_field() {
    if (!at_member()) return Field::None;
    return std::exchange(pending_, Field::None);
  }

  // A value of `kind` arrived for `field`; also called for values that fill no
  // field, which are fine everywhere except at the top level (where only an
  // object fits).
  void mismatch_for(Field field, std::string_view kind) {
    if (depth_ == 0) {
      record_mismatch("json: cannot unmarshal " + std::string(kind) + " into value of type eventResponse");
      return;
    }
    if (field == Field::None) return;
    const char* type = field == Field::Success ? "int64" : "string";
    record_mismatch("json: cannot unmarshal " + std::string(kind) + " into field eventResponse." +
                    field_key(field) + " of type " + type);
  }

  // "success" takes only an integer literal within the signed 64-bit range.
  void store_success(std::string_view literal) {
    std::int64_t number = 0;
    const char* end = literal.data() + literal.size();
    const auto [stop, ec] = std::from_chars(literal.data(), end, number);
    if (ec == std::errc() && stop == end) {
      out_.Success = number;
    } else {
      mismatch_for(Field::Success, "number " + std::string(literal));
    }
  }

  void record_mismatch(std::string text) {
    if (!mismatch_) mismatch_.emplace(std::move(text));
  }

  eventResponse& out_;
  std::optional<Error> mismatch_;
  int depth_ = 0;           // containers open around the next part
  bool in_record_ = false;  // the top-level value is an object
  Field pending_ = Field::None;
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
                                                            const TokenGenerator& token_generator) {
  auto parsed = url::Parse(Config.ServerAddr + "/tarMesh/events");
  if (!parsed) return CreateEventError(std::move(parsed).error());

  http::Request request{.method = "POST",
                        .url = parsed->String(),
                        .headers = {},
                        .body = {},
                        .producer = {},
                        .read_body = true};
  Logger.Debug("prepare to create event", "url", parsed->Redacted(), "event", event);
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
  HttpClient->Prepare();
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
