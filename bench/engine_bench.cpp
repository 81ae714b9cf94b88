// Costs of the engine's hot small pieces: the log append under its lock (every engine step
// writes to it, from several threads at once), the key=value parser that reads server
// statistics byte by byte, and the rate arithmetic.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/engine_log.h"
#include "engine/key_value_parser.h"
#include "engine/scale_divide.h"

namespace zorvi::engine {
namespace {

void BM_LogPrintf(benchmark::State& state) {
  static EngineLog log;
  if (state.thread_index() == 0) log.Init(32000);
  for (auto _ : state) {
    log.Printf("Session %d: %u bytes in %d ms\n", 3, 123456u, 250);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintf)->Threads(1)->Threads(4);

void BM_LogWrite(benchmark::State& state) {
  EngineLog log;
  log.Init(32000);
  const std::string line = "TcpConnect: Connecting to 127.0.0.1 port 8080...\n";
  for (auto _ : state) benchmark::DoNotOptimize(log.Write(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LogWrite);

void BM_KeyValueParser(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "key" + std::to_string(i) + "=" + std::to_string(i * 97) + "&";
  text += "list=1,2,3,4,5,6,7,8&eof=";
  std::vector<KeyHandler> table;
  int64_t sink = 0;
  for (int i = 0; i < 40; i += 4) {
    table.push_back({"key" + std::to_string(i), [&sink](std::string_view v) { sink += v.size(); }});
  }
  KeyValueParser parser(table);
  for (auto _ : state) {
    parser.Reset();
    benchmark::DoNotOptimize(parser.Feed(text));
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KeyValueParser);

void BM_ScaleDivide(benchmark::State& state) {
  uint32_t a = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ScaleDivide(a, 8000, 997));
    a = a * 1664525u + 1013904223u;
  }
}
BENCHMARK(BM_ScaleDivide);

}  // namespace
}  // namespace zorvi::engine
