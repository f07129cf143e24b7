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

std::string lines(size_t size, const std::string& line) {
  std::string s;
  s.reserve(size + line.size());
  while (s.size() + line.size() <= size) s += line;
  return s;
}

std::string plainMessage() {
  const std::string head =
      "From: ann@example.org\r\nSubject: report\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  return head + lines(k16MB - head.size(), "The figures for the third quarter, caf\xc3\xa9.\r\n");
}

std::string quotedPrintableMessage() {
  const std::string head =
      "From: ann@example.org\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  return head + lines(k16MB - head.size(),
                      "Caf=E9 au lait, cr=E8me br=FBl=E9e and a long line that goes on =\r\n");
}

std::string attachmentMessage() {
  const std::string head =
      "From: ann@example.org\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string tail =
      "\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
      "Content-Type: text/html\r\n\r\n<p>hi</p>\r\n--inner\r\nContent-Type: text/plain\r\n\r\n"
      "the text\r\n--inner--\r\n--outer--\r\n";
  return head + lines(k16MB - head.size() - tail.size(), std::string(76, 'Q') + "\r\n") + tail;
}

std::string koi8rMessage() {
  const std::string head =
      "From: ann@example.org\r\nContent-Type: text/plain; charset=koi8-r\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n";
  return head + lines(k16MB - head.size(), "\xf0\xd2\xc9\xd7\xc5\xd4, \xe2\xcf\xc2! 2026\r\n");
}

void run(benchmark::State& state, const std::string& msg) {
  size_t out = 0;
  for (auto _ : state) {
    const std::string text = corvane::app::ReadableText(msg);
    out = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  if (out == 0) state.SkipWithError("no readable text");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void BM_ReadableTextPlain16MB(benchmark::State& state) { run(state, plainMessage()); }
void BM_ReadableTextQuotedPrintable16MB(benchmark::State& state) {
  run(state, quotedPrintableMessage());
}
void BM_ReadableTextAfterAttachment16MB(benchmark::State& state) {
  run(state, attachmentMessage());
}

void BM_ReadableTextKoi8r16MB(benchmark::State& state) { run(state, koi8rMessage()); }

void BM_FooterIntoBase64Text10MB(benchmark::State& state) {
  const std::string text = lines(10'000'000, "The figures for the third quarter.\r\n");
  const std::string encoded = corvane::Base64Encode(corvane::AsBytes(text));
  std::string body;
  for (size_t i = 0; i < encoded.size(); i += 76) body += encoded.substr(i, 76) + "\r\n";
  const std::string id(64, 'a');
  size_t out = 0;
  for (auto _ : state) {
    auto footed = corvane::app::appendFooterToText("text/plain", {}, body, id, "base64");
    out = footed.ok() ? footed->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  if (out == 0) state.SkipWithError("no footer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_ReadableTextPlain16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadableTextQuotedPrintable16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadableTextAfterAttachment16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadableTextKoi8r16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FooterIntoBase64Text10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
