/*
 * Takes a boot from a platform file and an engine name to a finished record, with a BootSession
 * holding the document, board, engine and outcome between the steps. PrepareBoot fills in all but
 * the outcome, RunPreparedBoot adds that, and RecordOfBoot reads it, so they must be called in
 * this order. BootPlatform joins the first two.
 */
#include "tools/socsim/BootRun.h"

#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

#include <cstdio>

namespace socsim {

// An empty path selects the built-in platform. Failures to read, build or load are rethrown as
// BootInputError, so a caller can tell bad input from a failure during the boot.
std::unique_ptr<BootSession> PrepareBoot(const std::string& path, const std::string& engine,
                                         const std::string& image) {
    auto s = std::make_unique<BootSession>();
    try {
        const std::string text =
            path.empty() ? sim::DefaultPlatformText() : sim::ReadPlatformFile(path);
        const std::string name = path.empty() ? "default platform (built in)" : path;
        s->document =
            sim::ConfigDocument::Parse(text, path.empty() ? "platforms/default.toml" : path);
        s->board = sim::BuildBoard(*s->document, name);
        for (const std::string& w : s->document->warnings()) {
            std::fprintf(stderr, "socsim: warning: %s\n", w.c_str());
        }
    } catch (const sim::ConfigError& e) {
        throw BootInputError(e.what());
    } catch (const std::exception& e) {
        // A board the simulator cannot build from this file; nothing has run.
        throw BootInputError((path.empty() ? std::string("default platform") : path) +
                             ": the platform cannot be built: " + e.what());
    }
    // The image test comes before the engine name is checked, so an image given with any engine
    // but the emulated one is refused with the message about the image, even if the name is
    // unknown.
    if (engine == "emulated" && !image.empty()) {
        try {
            s->engine = std::make_unique<sim::EmulatedEngine>(image);
        } catch (const std::exception& e) {
            throw BootInputError("--image " + image + ": " + e.what());
        }
    } else if (engine == "emulated") {
        try {
            s->engine = std::make_unique<sim::EmulatedEngine>();
        } catch (const std::exception& e) {
            // A missing or malformed image: nothing has run.
            throw BootInputError("the emulated engine: " + std::string(e.what()));
        }
    } else if (!image.empty()) {
        throw BootInputError("--image " + image + ": an image runs on the emulated engine only");
    } else if (engine == "host") {
        s->engine = std::make_unique<sim::HostEngine>();
    } else {
        throw BootInputError("engine '" + engine + "': expected host or emulated");
    }
    return s;
}

// Exceptions from the run pass through unchanged and are not turned into BootInputError.
void RunPreparedBoot(BootSession& session) {
    session.outcome = sim::RunBoot(session.board, *session.engine);
}

std::unique_ptr<BootSession> BootPlatform(const std::string& path, const std::string& engine,
                                          const std::string& image) {
    std::unique_ptr<BootSession> s = PrepareBoot(path, engine, image);
    RunPreparedBoot(*s);
    return s;
}

sim::BootRecord RecordOfBoot(BootSession& session) {
    return sim::BuildRecord(session.board, *session.engine, session.outcome);
}

} // namespace socsim
