// brisq-cua-inspect: shows what the model sees. Lists the applications,
// observes one of them in process (the text editor unless told otherwise),
// prints its semantic text, and writes the model image and the observation
// (without the image bytes) to files whose paths it prints.
//
//   brisq-cua-inspect [APP [OUTPUT_FOLDER]]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cua/json.h"
#include "cua/local_session.h"
#include "desktop_choice/desktop_choice.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultApp = "com.apple.TextEdit";
constexpr std::string_view kDefaultFolder = "brisq-cua-inspect-out";
// The longest side of the model image, as the client asks of its service.
constexpr std::uint32_t kMaxImageLong = 1280;

int fail(const std::string& message) {
  std::fprintf(stderr, "brisq-cua-inspect: %s\n", message.c_str());
  return 1;
}

void print_apps(const std::vector<cua::AppInfo>& apps) {
  std::printf("Applications (%zu):\n", apps.size());
  for (const auto& a : apps) {
    const std::string pid = a.pid ? "pid " + std::to_string(*a.pid) : "not running";
    std::printf("  %-32s %-24s %-12s %s\n", a.id.c_str(), a.display_name.c_str(), pid.c_str(),
                std::string(cua::to_string(a.risk)).c_str());
  }
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The observation record with its image left out (it lies in its own file),
// beside where the image went and where the time went.
std::string observation_json(cua::AppObservation obs, const fs::path& image, const cua::ObservationTiming& t) {
  const std::size_t png_bytes = obs.png.size();
  obs.png.clear();
  obs.screenshot_data_url.clear();
  std::string out;
  cua::json::Writer w(out);
  w.begin_object();
  w.key("image_file");
  w.string(image.string());
  w.key("observation");
  cua::write_json(w, obs);
  w.key("png_bytes");
  w.uint(png_bytes);
  w.key("timing_ms");
  w.begin_object();
  for (const auto& [name, value] : {std::pair{"capture", t.capture_ms}, std::pair{"model_view", t.model_view_ms},
                                    std::pair{"render", t.render_ms}, std::pair{"running", t.running_ms},
                                    std::pair{"semantic", t.semantic_ms}, std::pair{"total", t.total_ms}}) {
    w.key(name);
    w.uint(value);
  }
  w.end_object();
  w.end_object();
  out += '\n';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() > 2) return fail("usage: brisq-cua-inspect [APP [OUTPUT_FOLDER]]");
  const std::string identifier = args.empty() ? std::string(kDefaultApp) : args[0];
  const fs::path folder = args.size() > 1 ? fs::path(args[1]) : fs::path(kDefaultFolder);
  // The desktop the user chose (brisq-cua-desktop); the simulated one by default.
  if (auto installed = desktop_choice::install_chosen_backend(); !installed) return fail(installed.error());

  cua::LocalAppSession session(kMaxImageLong);
  const auto apps = session.list_apps();
  if (!apps) return fail(apps.error().display());
  print_apps(*apps);

  const auto app = session.resolve(identifier);
  if (!app) return fail(app.error().display());
  const auto obs = session.get_app_state(*app, true);
  if (!obs) return fail(obs.error().display());
  const cua::ObservationTiming timing = session.last_timing().value_or(cua::ObservationTiming{});
  std::printf("\nObservation of %s: %ux%u image, revision %llu, %llu ms\n\n%s\n", obs->app.id.c_str(), obs->width,
              obs->height, static_cast<unsigned long long>(obs->revision),
              static_cast<unsigned long long>(timing.total_ms), obs->text.c_str());

  std::error_code error;
  fs::create_directories(folder, error);
  const fs::path base = fs::absolute(folder, error);
  if (error) return fail("cannot create " + folder.string() + ": " + error.message());
  const fs::path image = base / "observation.png";
  const fs::path record = base / "observation.json";
  if (!write_file(image, std::string_view(reinterpret_cast<const char*>(obs->png.data()), obs->png.size()))) {
    return fail("cannot write " + image.string());
  }
  if (!write_file(record, observation_json(*obs, image, timing))) return fail("cannot write " + record.string());
  std::printf("\nModel image: %s\nObservation: %s\n", image.string().c_str(), record.string().c_str());
  return 0;
}
