// The readable text of a 16 MB message in the shapes that cost most: one big plain part, one big
// quoted-printable part, a plain part behind a large attachment in a nested multipart, and a
// koi8-r part that only ICU reads. Then the signature footer placed into a 10 MB base64 text
// part, which is decoded and encoded again.
#include <benchmark/benchmark.h>

#include <string>

#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "base/encoding.h"

namespace {

constexpr size_t k16MB = 16'000'000;

std::string Lines(size_t size, const std::string& line) {
  std::string s;
  s.reserve(size + line.size());
  while (s.size() + line.size() <= size) s += line;
  return s;
}

std::string PlainMessage() {
  const std::string head =
      "From: ann@example.org\r\nSubject: report\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  return head + Lines(k16MB - head.size(), "The figures for the third quarter, caf\xc3\xa9.\r\n");
}

std::string QuotedPrintableMessage() {
  const std::string head =
      "From: ann@example.org\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  return head + Lines(k16MB - head.size(),
                      "Caf=E9 au lait, cr=E8me br=FBl=E9e and a long line that goes on =\r\n");
}

std::string AttachmentMessage() {
  const std::string head =
      "From: ann@example.org\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string tail =
      "\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
      "Content-Type: text/html\r\n\r\n<p>hi</p>\r\n--inner\r\nContent-Type: text/plain\r\n\r\n"
      "the text\r\n--inner--\r\n--outer--\r\n";
  return head + Lines(k16MB - head.size() - tail.size(), std::string(76, 'Q') + "\r\n") + tail;
}

std::string Koi8rMessage() {
  const std::string head =
      "From: ann@example.org\r\nContent-Type: text/plain; charset=koi8-r\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n";
  return head + Lines(k16MB - head.size(), "\xf0\xd2\xc9\xd7\xc5\xd4, \xe2\xcf\xc2! 2026\r\n");
}

void Run(benchmark::State& state, const std::string& msg) {
  size_t out = 0;
  for (auto _ : state) {
    const std::string text = corvane::app::ReadableText(msg);
    out = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  if (out == 0) state.SkipWithError("no readable text");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void BMReadableTextPlain16MB(benchmark::State& state) { Run(state, PlainMessage()); }
void BMReadableTextQuotedPrintable16MB(benchmark::State& state) {
  Run(state, QuotedPrintableMessage());
}
void BMReadableTextAfterAttachment16MB(benchmark::State& state) { Run(state, AttachmentMessage()); }

void BMReadableTextKoi8r16MB(benchmark::State& state) { Run(state, Koi8rMessage()); }

void BMFooterIntoBase64Text10MB(benchmark::State& state) {
  const std::string text = Lines(10'000'000, "The figures for the third quarter.\r\n");
  const std::string encoded = corvane::Base64Encode(corvane::AsBytes(text));
  std::string body;
  for (size_t i = 0; i < encoded.size(); i += 76) body += encoded.substr(i, 76) + "\r\n";
  const std::string id(64, 'a');
  size_t out = 0;
  for (auto _ : state) {
    auto footed = corvane::app::AppendFooterToText("text/plain", {}, body, id, "base64");
    out = footed.ok() ? footed->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  if (out == 0) state.SkipWithError("no footer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BMReadableTextPlain16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BMReadableTextQuotedPrintable16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BMReadableTextAfterAttachment16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BMReadableTextKoi8r16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BMFooterIntoBase64Text10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
