#include "tools/socsim/BootRun.h"

#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

namespace socsim {

std::unique_ptr<BootSession> BootPlatform(const std::string& path, const std::string& engine,
                                          const std::string& image) {
    auto s = std::make_unique<BootSession>();
    try {
        const std::string text =
            path.empty() ? sim::DefaultPlatformText() : sim::ReadPlatformFile(path);
        const std::string name = path.empty() ? "default platform (built in)" : path;
        s->document =
            sim::ConfigDocument::Parse(text, path.empty() ? "platforms/default.toml" : path);
        s->board = sim::BuildBoard(*s->document, name);
    } catch (const sim::ConfigError& e) {
        throw BootInputError(e.what());
    } catch (const std::exception& e) {
        // A board the simulator cannot build from this file; nothing has run.
        throw BootInputError((path.empty() ? std::string("default platform") : path) +
                             ": the platform cannot be built: " + e.what());
    }
    if (engine == "emulated" && !image.empty()) {
        try {
            s->engine = std::make_unique<sim::EmulatedEngine>(image);
        } catch (const std::exception& e) {
            throw BootInputError("--image " + image + ": " + e.what());
        }
    } else if (engine == "emulated") {
        s->engine = std::make_unique<sim::EmulatedEngine>();
    } else if (!image.empty()) {
        throw BootInputError("--image " + image + ": an image runs on the emulated engine only");
    } else if (engine == "host") {
        s->engine = std::make_unique<sim::HostEngine>();
    } else {
        throw BootInputError("engine '" + engine + "': expected host or emulated");
    }
    s->outcome = sim::RunBoot(s->board, *s->engine);
    return s;
}

nlohmann::json TraceJson(const sim::Trace& trace) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& e : trace.entries) {
        out.push_back(sim::TraceEntryJson(e));
    }
    return out;
}

nlohmann::json FullJsonReport(BootSession& session) {
    nlohmann::json j = sim::JsonReport(session.board, *session.engine, session.outcome);
    j["trace"] = TraceJson(session.board.platform->trace);
    return j;
}

BootReportAndView ViewOfBoot(BootSession& session) {
    BootReportAndView out;
    out.report = sim::JsonReport(session.board, *session.engine, session.outcome);
    out.view = ReadBootView(out.report);
    out.view.hasTrace = true;
    for (auto& e : session.board.platform->trace.entries) {
        if (e.kind == sim::AccessKind::Service || e.kind == sim::AccessKind::Marker) {
            continue;
        }
        const std::string kind = sim::AccessKindName(e.kind);
        AddAccess(out.view,
                  {kind, e.width, e.address, e.value, e.timeNs, e.LastTimeNs(), e.count,
                   AccessTrack(kind, e.device), e.registerName.empty() ? e.note : e.registerName});
    }
    return out;
}

} // namespace socsim
