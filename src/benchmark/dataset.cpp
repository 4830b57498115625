#include "benchmark/dataset.hpp"

#include "platform/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova::benchmark {

namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;

// One line of the data set as a case (RecordReader's rules; null leaves a field empty).
Result<BenchmarkCase> decode_case(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) {
    return fail(parsed.error());
  }
  BenchmarkCase decoded;
  if (parsed->is_null()) {
    return decoded;
  }
  if (!parsed->is_object()) {
    return fail(json_record_error(*parsed, "a benchmark case"));
  }
  if (auto read = RecordReader(*parsed).read("id", decoded.ID).error(); !read) {
    return fail(read.error());
  }
  const Json* messages = find_member(*parsed, "messages");
  if (messages == nullptr || messages->is_null()) {
    return decoded;
  }
  if (!messages->is_array()) {
    return fail(json_field_error(*messages, "messages", "[]benchmarkMessage"));
  }
  for (const Json& message : *messages) {
    BenchmarkMessage m;
    if (message.is_null()) {
      decoded.Messages.push_back(m);
      continue;
    }
    if (!message.is_object()) {
      return fail(json_field_error(message, "messages", "benchmarkMessage"));
    }
    if (auto read = RecordReader(message).read("role", m.Role).read("content", m.Content).error();
        !read) {
      return fail(read.error());
    }
    decoded.Messages.push_back(std::move(m));
  }
  return decoded;
}

}  // namespace

Result<std::vector<BenchmarkCase>> decodeBenchmarkCases(std::string_view bytes,
                                                        std::int64_t limit) {
  std::vector<BenchmarkCase> cases;
  cases.reserve(100);
  std::size_t position = 0;
  std::int64_t number = 0;
  while (position < bytes.size()) {
    std::size_t end = bytes.find('\n', position);
    const bool complete = end != std::string_view::npos;
    std::size_t length = (complete ? end + 1 : bytes.size()) - position;
    ++number;
    if (length > kMaxLineBytes) {
      return fail(strformat("read benchmark dataset: line %lld is longer than %zu bytes",
                            static_cast<long long>(number), kMaxLineBytes));
    }
    std::string_view line = bytes.substr(position, complete ? end - position : length);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    position += length;
    auto decoded = decode_case(line);
    if (!decoded) {
      return fail(
          Error::wrap(strformat("decode benchmark line %lld", static_cast<long long>(number)),
                      decoded.error()));
    }
    cases.push_back(std::move(*decoded));
    if (limit > 0 && static_cast<std::int64_t>(cases.size()) >= limit) {
      break;
    }
  }
  return cases;
}

Result<LoadedDataset> loadBenchmarkDataset(const std::string& path, std::int64_t limit) {
  LoadedDataset dataset;
  std::string bytes;
  const std::string trimmed(trim_space(path));
  if (!trimmed.empty()) {
    auto read = platform::read_whole_file(trimmed, std::size_t{1} << 32);
    if (!read) {
      return fail(Error::wrap("read benchmark dataset " + quote(trimmed), read.error()));
    }
    bytes = std::move(*read);
    dataset.label = trimmed;
  } else {
    bytes = std::string(builtin_benchmark_dataset());
    dataset.label = std::string(kBuiltinDatasetLabel);
  }
  auto cases = decodeBenchmarkCases(bytes, limit);
  if (!cases) {
    return fail(cases.error());
  }
  dataset.cases = std::move(*cases);
  auto digest = sha256_hex(bytes);
  if (!digest) {
    return fail(digest.error());
  }
  dataset.sha256 = std::move(*digest);
  return dataset;
}

BenchmarkCaseRequest benchmarkRequest(const std::string& id,
                                      const std::vector<BenchmarkMessage>& messages) {
  std::string prompt;
  std::string expected;
  for (const BenchmarkMessage& message : messages) {
    if (message.Role == "user") {
      prompt = message.Content;
    } else if (message.Role == "assistant") {
      expected = message.Content;
    }
  }
  const std::string_view head = "CTX:\n";
  const std::string_view separator = "\n\nCUR:\n";
  if (!prompt.starts_with(head) ||
      std::string_view(prompt).substr(head.size()).find(separator) == std::string_view::npos) {
    return {fail("case " + id + " has an invalid CTX/CUR prompt"), expected};
  }
  std::string_view rest = std::string_view(prompt).substr(head.size());
  std::size_t split_at = rest.find(separator);
  std::string_view context_block = rest.substr(0, split_at);
  std::string_view current = trim_space(rest.substr(split_at + separator.size()));
  if (current.empty()) {
    return {fail("case " + id + " has empty current text"), expected};
  }
  runtime::TranslateRequest request;
  request.SessionID = "benchmark";
  request.CueID = id;
  request.CurrentText = std::string(current);
  for (std::string_view piece : split(context_block, "\n")) {
    std::string_view line = trim_space(piece);
    if (!line.empty()) {
      request.ContextLines.emplace_back(line);
    }
  }
  request.ContextLimit = 0;
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh-Hant";
  return {request, expected};
}

}  // namespace kestrova::benchmark
