// Files shared through the real window's engine and opened in its preview screen: a PDF,
// whose page the screenshot must show while the document stays apart from the page, and a
// WAV, played, sought and paused in the page's own audio player under this web view.
#include <cairo.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "probe_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using probe_test::ProbeRun;

class PreviewWindowTest : public probe_test::ProbeWindowTest {
 protected:
  PreviewWindowTest() : ProbeWindowTest("vorsel-preview-") {}
};

// One page of `side` points filled with one colour (components 0 to 1), nothing else.
std::string solid_pdf(int side, double r, double g, double b) {
  char fill[96];
  std::snprintf(fill, sizeof fill, "%.3f %.3f %.3f rg 0 0 %d %d re f\n", r, g, b, side, side);
  const std::string content = fill;
  const std::string size = std::to_string(side);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + " " + size + "] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char row[24];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", off);
    pdf += row;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// How many pixels of a rectangle of the screenshot are within `tolerance` of an RGB colour.
long pixels_near(const fs::path& png, int x, int y, int w, int h, int r, int g, int b, int tolerance) {
  long count = -1;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    count = 0;
    cairo_surface_flush(s);
    const int width = cairo_image_surface_get_width(s), height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int row = std::max(0, y); row < std::min(height, y + h); ++row)
      for (int col = std::max(0, x); col < std::min(width, x + w); ++col) {
        const unsigned char* px = data + row * stride + col * 4;  // B, G, R, A in memory
        if (std::abs(px[2] - r) <= tolerance && std::abs(px[1] - g) <= tolerance && std::abs(px[0] - b) <= tolerance)
          ++count;
      }
  }
  cairo_surface_destroy(s);
  return count;
}

// A mono 16-bit WAV of a 440 Hz tone.
std::string wav_tone(int seconds) {
  const int rate = 8000, n = rate * seconds;
  std::string s;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { s += static_cast<char>(v & 0xff); s += static_cast<char>(v >> 8); };
  s += "RIFF";
  u32(36 + n * 2);
  s += "WAVEfmt ";
  u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  s += "data";
  u32(n * 2);
  for (int i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate))));
  return s;
}

// The RGB of one pixel of a PNG; all -1 when it cannot be read.
std::array<int, 3> pixel_at(const fs::path& png, int x, int y) {
  std::array<int, 3> rgb = {-1, -1, -1};
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 &&
      x < cairo_image_surface_get_width(s) && y < cairo_image_surface_get_height(s)) {
    cairo_surface_flush(s);
    const unsigned char* px = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4;
    rgb = {px[2], px[1], px[0]};
  }
  cairo_surface_destroy(s);
  return rgb;
}

int colour_distance(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

constexpr std::string_view kPageHelpers = R"JS(
  const waitFor = async (what, probe) => {
    const t0 = Date.now();
    for (;;) {
      const v = probe();
      if (v) return v;
      if (Date.now() - t0 > 40000) {
        const media = window.__mediaErrors && window.__mediaErrors.length ? " (media errors: " + window.__mediaErrors.join("; ") + ")" : "";
        throw new Error("timed out waiting for " + what + media + ": " + document.body.innerText.slice(0, 400));
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const byText = (selector, text) => Array.from(document.querySelectorAll(selector)).find((e) => e.textContent.includes(text));
  const click = async (selector, text) => (await waitFor(selector + " " + text, () => byText(selector, text))).click();
  // Shares a file through the engine, finds it with the search field and opens it.
  const openShared = async (filePath, title, query) => {
    const V = window.__VORSEL__;
    const loaded = await V.invoke("config_load", {}).then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
    if (loaded.err !== undefined) return loaded;
    await waitFor("the home screen", () =>
      byText(".main-header h1", "Home") && byText(".sidebar-nav-item.active", "Home") && !document.querySelector(".vs-overlay"));
    let shared;
    try {
      shared = { ok: await V.invoke("engine_share_file", { filePath, title, uploadId: "upload-1-preview" }) };
    } catch (e) { shared = { err: String(e) }; }
    if (shared.err !== undefined) return shared;
    const input = document.querySelector(".search-input");
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setValue.call(input, query);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await waitFor("the search text", () => input.value === query);
    input.closest("form").requestSubmit();
    await click(".file-item", title);
    await waitFor("the preview screen", () => byText(".preview-file-title", title));
    return shared;
  };
)JS";

// The window draws the document's page: a PDF whose one page is solid green is shared through
// the engine, found and opened, and the screenshot shows that green where the page's frame is.
// The viewer draws the page some time after the frame has loaded, and nothing in the page can
// tell when, so the window is photographed every half second until the page shows (or, after
// a minute, the probe's bound is hit).
TEST_F(PreviewWindowTest, APdfOpenedInThePreviewShowsItsPageInTheWindow) {
  write_stored_config();
  fs::create_directories(root_ / "files");
  const fs::path doc = root_ / "files" / "green-page.pdf";
  std::ofstream(doc, std::ios::binary) << solid_pdf(400, 0.0, 0.6, 0.0);
  constexpr int kGreen[3] = {0, 153, 0};

  const std::string helpers(kPageHelpers);
  std::vector<std::string> args = {"--bootstrap", "[]", "--eval", script(helpers + R"JS(
    const shared = await openShared()JS" + json(doc.string()).dump() + R"JS(, "Green Page", "green page");
    if (shared.err !== undefined) return { shared };
    const frame = await waitFor("the frame", () => document.querySelector(".preview-pdf iframe"));
    await new Promise((resolve) => {
      frame.addEventListener("load", resolve, { once: true });
      setTimeout(resolve, 20000);
    });
    await waitFor("the loader to close", () => !document.querySelector(".global-loader"));
    const r = frame.getBoundingClientRect();
    let reachable;
    try { reachable = frame.contentDocument !== null || frame.contentWindow.document !== undefined; } catch (e) { reachable = false; }
    return {
      shared,
      badge: document.querySelector(".file-type-badge").textContent,
      src: frame.getAttribute("src"),
      reachable,
      rect: { x: Math.ceil(r.left), y: Math.ceil(r.top), w: Math.floor(r.width), h: Math.floor(r.height) },
    };
  )JS")};
  // Each picture is read as it comes; the first that shows the page ends the series.
  const fs::path stop = root_ / "page-shown";
  const std::string prefix = (root_ / "pdf").string();
  json rect;
  long best = 0;
  int taken = 0;
  fs::path shown;
  args.insert(args.end(), {"--shots", prefix, stop.string(), "--close"});
  const auto run = run_probe(args, 150s, [&](const std::string& line, pid_t) {
    if (line.starts_with("PROBE-RESULT 0 ")) {
      const json r = json::parse(line.substr(15), nullptr, false);
      if (r.is_object() && r.contains("rect")) rect = r["rect"];
    }
    if (!line.starts_with("PROBE-SCREENSHOT " + prefix) || !shown.empty() || !rect.is_object()) return;
    const fs::path png = line.substr(17);
    ++taken;
    const long green = pixels_near(png, rect["x"], rect["y"], rect["w"], rect["h"], kGreen[0], kGreen[1], kGreen[2], 12);
    best = std::max(best, green);
    if (green >= 20000) {
      shown = png;
      std::ofstream(stop) << "shown\n";
    }
  });
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  if (r["shared"].contains("err") && r["shared"]["err"].get<std::string>().find("not available") != std::string::npos)
    GTEST_SKIP() << "built without the command table";
  ASSERT_TRUE(r["shared"]["ok"].is_string()) << r;
  EXPECT_EQ(r["badge"], "PDF");
  // The document comes from the streaming server, another origin than the page's: neither
  // side reaches into the other.
  EXPECT_TRUE(r["src"].get<std::string>().starts_with("http://127.0.0.1:")) << r;
  EXPECT_EQ(r["reachable"], false) << r;

  ASSERT_GT(r["rect"]["w"].get<int>(), 200) << r;
  ASSERT_GT(r["rect"]["h"].get<int>(), 200) << r;
  // 20,000 pixels: a square of about 140 px, far less than the page at any zoom the viewer
  // picks in this frame, far more than any green of the viewer's own.
  EXPECT_FALSE(shown.empty()) << "the document's green page never showed in the frame in " << taken
                              << " pictures; most green pixels: " << best;
  if (!shown.empty()) {
    const fs::path keep = fs::path(VORSEL_SHELL_PROBE).parent_path() / "desktop-preview-pdf.png";
    std::error_code ec;
    fs::copy_file(shown, keep, fs::copy_options::overwrite_existing, ec);
    std::printf("screenshot: %s\n", keep.c_str());
  }
}

// The audio player under this web view: muted by its key, played, sought while playing, run
// to the end, sought after the end and paused; after each step the play button must offer
// what the element can do, never stay a disabled loading arc.
TEST_F(PreviewWindowTest, TheAudioPlayerFollowsSeeksAndPausesInTheWindow) {
  write_stored_config();
  fs::create_directories(root_ / "files");
  const fs::path tone = root_ / "files" / "tone.wav";
  std::ofstream(tone, std::ios::binary) << wav_tone(6);
  // Taken in the test's own folder, so that no other run of this test can replace it while
  // it is read; kept beside the probe afterwards.
  const fs::path shot = root_ / "audio.png";
  const std::string helpers(kPageHelpers);
  const auto run = run_probe({"--bootstrap", "[]", "--eval", script(helpers + R"JS(
    const shared = await openShared()JS" + json(tone.string()).dump() + R"JS(, "Window Tone", "window tone");
    if (shared.err !== undefined) return { shared };
    // The preview may put a new player in place of the first (it falls back to a prepared copy
    // when the stream cannot be played), so every probe takes the player that is there now, and
    // none of them fails while there is none for a moment.
    const audio = () => document.querySelector(".audio-player audio") ?? {};
    const button = () => document.querySelector(".audio-player-btn-play");
    const face = () => {
      const b = button();
      if (!b) return "absent";
      return b.disabled ? "disabled" : b.title;
    };
    const mediaErrors = (window.__mediaErrors = []);
    document.addEventListener("error", (e) => {
      if (e.target instanceof HTMLMediaElement) mediaErrors.push(e.target.error ? e.target.error.code + " " + e.target.error.message : "unknown");
    }, true);
    const times = () => Array.from(document.querySelectorAll(".audio-player-time")).map((e) => e.textContent);
    const clickBar = async (share) => {
      const bar = await waitFor("the seek bar", () => document.querySelector(".audio-player-progress"));
      const r = bar.getBoundingClientRect();
      bar.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: r.left + r.width * share, clientY: r.top + r.height / 2 }));
    };
    const press = async (what) => (await waitFor(what, button)).click();
    const steps = {};
    await waitFor("the duration", () => times()[1] === "0:06");
    await waitFor("play offered", () => face() === "Play");
    window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyM" }));
    await waitFor("muted", () => audio().muted);
    await press("the play button");
    await waitFor("playing", () => face() === "Pause" && audio().currentTime > 0.3);
    await clickBar(0.5);
    await waitFor("the position after the seek", () => /^0:0[34]$/.test(times()[0]));
    steps.afterSeek = face();
    await waitFor("playing on after the seek", () => face() === "Pause" && audio().currentTime > 3.3);
    await waitFor("the end", () => audio().ended);
    await waitFor("play offered at the end", () => face() === "Play");
    steps.atEnd = times()[0];
    await clickBar(0.25);
    await waitFor("the position after the end", () => times()[0] === "0:01");
    await waitFor("play offered after the seek", () => face() === "Play");
    await press("the play button");
    await waitFor("playing again", () => face() === "Pause" && audio().currentTime > 2);
    await press("the pause button");
    await waitFor("paused", () => face() === "Play" && audio().paused);
    // Where the picture is read: the bar near its right end (the fill stops at about a third,
    // near 0:02 of 0:06, so that is bare track), a skip button's circle clear of its glyph,
    // and the card beside the controls.
    await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const bar = box(".audio-player-progress"), skip = box(".audio-player-btn-skip");
    const controls = box(".audio-player-controls"), card = box(".audio-player");
    const spots = {
      track: [Math.round(bar.left + bar.width * 0.92), Math.round(bar.top + bar.height / 2)],
      skip: [Math.round(skip.left + skip.width / 2), Math.round(skip.top + 4)],
      card: [Math.round(card.left + 12), Math.round(controls.top + controls.height / 2)],
    };
    return { shared, steps, spots, mediaErrors };
  )JS"), "--shot", shot.string(), "--close"}, 150s);
  ASSERT_EQ(run.exit_code, 0) << run.all();
  ASSERT_TRUE(run.errors.empty()) << run.all();
  const json& r = run.results.at(0);
  if (r["shared"].contains("err") && r["shared"]["err"].get<std::string>().find("not available") != std::string::npos)
    GTEST_SKIP() << "built without the command table";
  ASSERT_TRUE(r["shared"]["ok"].is_string()) << r;
  EXPECT_EQ(r["steps"]["afterSeek"], "Pause") << r;
  EXPECT_EQ(r["steps"]["atEnd"], "0:06") << r;
  if (!r["mediaErrors"].empty()) std::printf("media errors on the way: %s\n", r["mediaErrors"].dump().c_str());

  // At rest the seek track and the skip buttons' circles stand apart from the card.
  ASSERT_TRUE(run.saw_line("PROBE-SCREENSHOT " + shot.string())) << run.all();
  const auto track = pixel_at(shot, r["spots"]["track"][0], r["spots"]["track"][1]);
  const auto skip = pixel_at(shot, r["spots"]["skip"][0], r["spots"]["skip"][1]);
  const auto card = pixel_at(shot, r["spots"]["card"][0], r["spots"]["card"][1]);
  EXPECT_GE(colour_distance(track, card), 30) << r["spots"];
  EXPECT_GE(colour_distance(skip, card), 30) << r["spots"];
  const fs::path keep = fs::path(VORSEL_SHELL_PROBE).parent_path() / "desktop-preview-audio.png";
  std::error_code ec;
  fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ec);
  std::printf("screenshot: %s\n", keep.c_str());
}

}  // namespace
