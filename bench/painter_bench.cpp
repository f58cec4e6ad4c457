// The painter on the typical transitions of a session: the bytes it sends (counter "bytes")
// and the time it takes to work them out.
#include <benchmark/benchmark.h>

#include <string>

#include "console/terminal/painter.h"

namespace {

using console::ScreenModel;

// Fills rows 1 to 24 and leaves the cursor at the start of row 25, where PromptAfter carries on.
ScreenModel ReportScreen() {
  ScreenModel s;
  for (int row = 1; row <= 24; ++row) {
    console::MoveCursor(s, 1, row);
    console::WriteText(s, " LINE " + std::to_string(row) + "   LAST PRICE    12.375   NET CHANGE " +
                              "  +0.250   VOLUME  1,234,500");
  }
  console::MoveCursor(s, 1, 25);
  return s;
}

// Works on its own copy, so the report passed in stays usable as a starting picture. Row 24 is
// overwritten with 72 blanks before the prompt goes on row 25.
ScreenModel PromptAfter(ScreenModel s) {
  console::WriteLineEnd(s);
  console::MoveCursor(s, 1, 24);
  console::WriteText(s, std::string(72, ' '));
  console::MoveCursor(s, 1, 25);
  console::WriteText(s, " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT): ");
  return s;
}

ScreenModel Typed(ScreenModel s, const std::string& text) {
  console::WriteText(s, text);
  return s;
}

ScreenModel NotFoundScreen() {
  ScreenModel s;
  console::MoveCursor(s, 1, 12);
  console::WriteText(s, " SORRY, XYZ IS NOT IN THE OTC EDITION; TRY THE NYSE+AMEX EDITION.");
  console::WriteLineEnd(s);
  return s;
}

// Times Paint from one screen to another and records the length of its output.
void PaintTransition(benchmark::State& state, const ScreenModel& from, const ScreenModel& to) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Made anew on each pass so that Paint starts from the same picture every time; the copy of
    // `from` is therefore part of the measured time.
    console::ShownPicture shown{console::ShownPicture::Kind::kScreen, from, {}};
    const std::string out = console::Paint(shown, to, {80, 25}, console::Charset::kUtf8);
    bytes = out.size();
    // Keeps the compiler from dropping a result that is otherwise used only for its size.
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// These are initialised from top to bottom, and the later ones are built from the earlier, so
// their order matters.
const ScreenModel kReport = ReportScreen();
const ScreenModel kPrompt = PromptAfter(kReport);
const ScreenModel kTyped = Typed(kPrompt, "IB");
const ScreenModel kAnswered = [] {
  ScreenModel s = Typed(kPrompt, "XYZ");
  console::WriteLineEnd(s);
  return s;
}();

void BM_ReportAfterPrompt(benchmark::State& state) {
  PaintTransition(state, kAnswered, kReport);
}
void BM_PromptAfterReport(benchmark::State& state) {
  PaintTransition(state, kReport, kPrompt);
}
void BM_NotFound(benchmark::State& state) {
  PaintTransition(state, kAnswered, NotFoundScreen());
}
// The prompt goes from "IB" to "IBM"; the target screen is built once, before the timed loop.
void BM_OneTypedCharacter(benchmark::State& state) {
  PaintTransition(state, kTyped, Typed(kTyped, "M"));
}
// The same model on both sides shows what Paint costs when there is no difference to send.
void BM_NothingChanged(benchmark::State& state) {
  PaintTransition(state, kTyped, kTyped);
}
// Starts from a default ShownPicture, not one of kind kScreen, so it needs its own loop instead of
// PaintTransition.
void BM_FirstPaint(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    console::ShownPicture shown;
    const std::string out = console::Paint(shown, kReport, {80, 25}, console::Charset::kUtf8);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ReportAfterPrompt);
BENCHMARK(BM_PromptAfterReport);
BENCHMARK(BM_NotFound);
BENCHMARK(BM_OneTypedCharacter);
BENCHMARK(BM_NothingChanged);
BENCHMARK(BM_FirstPaint);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
