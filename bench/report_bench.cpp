// One forecast report from the record to the screen: decode, derive, format and draw it into
// the screen model, as the viewer does for every symbol found.
#include <benchmark/benchmark.h>

#include "console/console.h"
#include "console/testing/scripted_keys.h"
#include "viewer/report_screen.h"
#include "viewer/testing/record_text.h"

namespace {

void BM_ShowForecastReport(benchmark::State& state) {
  viewer::DampingDivisor = viewer::kDampingDivisorValue;
  const viewer::ForecastRecord record = viewer::MakeForecastRecord(
      "ABC   930820001234501250304940500050005000500195006449904500005000050000"
      "001600001634001568001592");
  console::ModelOutput output;
  console::ScriptedKeys keys;
  console::Console console(output, keys);
  for (auto _ : state) {
    viewer::ShowForecastReport(console, record);
    benchmark::DoNotOptimize(output.screen());
  }
}
BENCHMARK(BM_ShowForecastReport);

// The figures alone, without the screen.
void BM_DecodeAndDerive(benchmark::State& state) {
  const viewer::ForecastRecord record = viewer::MakeForecastRecord(
      "ABC   930820001234501250304940500050005000500195006449904500005000050000"
      "001600001634001568001592");
  for (auto _ : state) {
    viewer::ForecastFigures figures =
        viewer::DeriveForecast(viewer::DecodeForecastRecord(record), viewer::kDampingDivisorValue);
    benchmark::DoNotOptimize(figures);
  }
}
BENCHMARK(BM_DecodeAndDerive);

}  // namespace
