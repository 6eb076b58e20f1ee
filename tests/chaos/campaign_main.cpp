// chaos-campaign threads|processes [UVIX_LICENSE]: random operations on three faulting
// simulated boards, by four threads of this process (the device operations themselves)
// or by four uvix-license processes at a time, then the invariants. Exit status 1 on any
// violation; CHAOS_SEED and CHAOS_OPS set the seed and the number of operations.
#include "answers.h"
#include "boards.h"
#include "campaign.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <sys/wait.h>

#include <uvix/operations.h>

namespace {

using namespace chaos;

constexpr int workers = 4;
constexpr double fault_rate = 0.02;
constexpr std::uint64_t default_seed = 20261216;

// One random operation: what to do, on which board, with which licence.
struct Pick {
    Op op;
    std::string serial;
    int licence = -1;
};

Pick pick(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> percent(0, 99);
    const int roll = percent(rng);
    Pick p{roll < 10 ? Op::list : roll < 50 ? Op::upload : roll < 85 ? Op::read : Op::restore, ""};
    // One operation in eight names no board: the first attached one. A restore always
    // names its board.
    std::uniform_int_distribution<std::size_t> board(0, boards().size() * 8 - 1);
    if (const auto b = board(rng); b < boards().size() * 7 || p.op == Op::restore)
        p.serial = boards()[b % boards().size()].serial;
    if (p.op == Op::upload) {
        // Two uploads in three are of a valid licence.
        std::uniform_int_distribution<int> which(0, 8);
        const int w = which(rng);
        std::vector<int> valid, invalid;
        for (int i = 0; i < static_cast<int>(licences().size()); ++i)
            (licences()[i].kind == LicenceKind::valid ? valid : invalid).push_back(i);
        p.licence = w < 6 ? valid[w % valid.size()] : invalid[w % invalid.size()];
    }
    return p;
}

// Quiet: the failures the faults cause are what the campaign is about, and every one of
// them reaches its answer anyway.
GLogWriterOutput drop_log(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

Answer run_in_process(const Bench& bench, const Pick& p) {
    Answer a{p.op, p.serial, p.licence};
    const uvix::OperationOptions options{.state_folder = bench.state_home() / "velkor-license-updater",
                                         .lock_folder = bench.lock_folder()};
    switch (p.op) {
        case Op::list:
            a.listing = uvix::get_uvix_info(bench.resources(), options).value;
            break;
        case Op::upload:
            a.text = uvix::upload_license(bench.resources(), licences()[p.licence].text, p.serial, options).message();
            break;
        case Op::read:
            a.text = record_or_message(uvix::read_license(bench.resources(), p.serial, options));
            break;
        case Op::restore:
            a.text = uvix::restore_license(bench.resources(), p.serial, "", options).message();
            break;
    }
    return a;
}

// The CLI's answer as the device operation's: its output, checked against its exit
// status; anything else becomes a text no check accepts.
Answer run_cli(const std::string& exe, const Bench& bench, const Pick& p, std::uint64_t seed, long n) {
    Answer a{p.op, p.serial, p.licence};
    std::vector<std::string> args{exe};
    switch (p.op) {
        case Op::list:
            args.insert(args.end(), {"list", "--json"});
            break;
        case Op::upload:
            args.insert(args.end(), {"program", bench.licence_file(licences()[p.licence])});
            break;
        case Op::read:
            args.emplace_back("read");
            break;
        case Op::restore:
            args.emplace_back("restore");
            break;
    }
    if (p.op != Op::list && !p.serial.empty()) args.push_back(p.serial);
    args.insert(args.end(), {"--resources", bench.resources()});
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The same boards, trace and state file, with fault streams of this process's own.
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "FRONTPANEL_SIM_CONFIG", bench.config_with_seed(seed, n).c_str(), TRUE);
    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    const bool spawned =
        g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status, &error);
    g_strfreev(env);
    if (!spawned) {
        a.text = fmt::format("<cannot run {}: {}>", exe, error->message);
        g_error_free(error);
        return a;
    }
    const std::string stdout_text = out ? out : "", stderr_text = err ? err : "";
    g_free(out);
    g_free(err);
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    const auto strip = [](std::string s) {
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    };
    // The message is the last line on standard error, after the notes of a write.
    const auto message = [&] {
        const auto text = strip(stderr_text);
        const auto at = text.rfind('\n');
        return at == text.npos ? text : text.substr(at + 1);
    };
    const auto unexpected = [&] {
        return fmt::format("<exit status {}, output \"{}\", errors \"{}\">", status, stdout_text, stderr_text);
    };
    switch (p.op) {
        case Op::list:
            try {
                if (status != 0 || !stderr_text.empty()) throw std::runtime_error("failed");
                for (const auto& r : nlohmann::json::parse(stdout_text))
                    a.listing.push_back(uvix::UVIXInfo{r.at("uvix_type"), r.at("fpga_serial"), r.at("uvix_serial"),
                                                       r.at("rhd"), r.at("rhs"), r.at("max_rhd"), r.at("max_rhs")});
            } catch (const std::exception&) {
                uvix::UVIXInfo odd;
                odd.uvix_type = unexpected();
                a.listing = {odd};
            }
            break;
        case Op::upload:
        case Op::restore:
            if (status == 0 && stdout_text == "License upload successfully\n") {
                a.text = "";
            } else if (p.op == Op::upload && status == 0 &&
                       stdout_text.ends_with(" already holds this license; nothing written\n")) {
                a.text = "unchanged";  // as the journal says it
            } else if (status == 1 && stdout_text.empty() && !message().empty()) {
                a.text = message();
            } else if (p.op == Op::upload && status == 2 && stdout_text.empty() &&
                       message().starts_with("uvix-license: cannot read license file ")) {
                a.text = message();
                a.refused = true;
            } else {
                a.text = unexpected();
            }
            break;
        case Op::read:
            if (status == 0 && stderr_text.empty() && stdout_text.size() == 1057)
                a.text = strip(stdout_text);
            else if (status == 1 && stdout_text.empty() && !message().empty())
                a.text = message();
            else
                a.text = unexpected();
            break;
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    if ((part != "threads" && part != "processes") || (part == "processes" && argc < 3)) {
        std::cerr << "usage: chaos-campaign threads | processes UVIX_LICENSE\n";
        return 2;
    }
    const std::string exe = argc > 2 ? argv[2] : "";
    Settings settings;
    try {
        settings = settings_from_environment(default_seed, 300);
        with_board_settings(nlohmann::json::object());
    } catch (const std::exception& e) {
        std::cerr << "chaos-campaign: CHAOS_SEED, CHAOS_OPS or VELKOR_SIM_BOARD: " << e.what() << '\n';
        return 2;
    }
    const char* board_settings = std::getenv("VELKOR_SIM_BOARD");
    std::cout << fmt::format("chaos {}: seed {}, {} operations, {} workers, fault rate {}{}\n", part, settings.seed,
                             settings.ops, workers, fault_rate,
                             board_settings && *board_settings ? fmt::format(", every board {}", board_settings) : "")
              << std::flush;
    g_log_set_writer_func(drop_log, nullptr, nullptr);

    Bench bench(settings.seed, fault_rate, part == "processes");
    std::atomic<long> next{0};
    std::mutex answers_mutex;
    std::vector<Answer> answers;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937_64 rng(settings.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(w));
            const std::string name = fmt::format("{} {}", part == "threads" ? "thread" : "process slot", w);
            for (long n; (n = next.fetch_add(1)) < settings.ops;) {
                const Pick p = pick(rng);
                Answer a = part == "threads" ? run_in_process(bench, p) : run_cli(exe, bench, p, rng(), n);
                a.worker = name;
                std::lock_guard lock(answers_mutex);
                answers.push_back(std::move(a));
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    Figures figures;
    check_trace(bench.trace(), figures);
    check_answers(answers, figures);
    check_areas(bench.state(), answers, figures);
    check_journal(bench.state_home() / "velkor-license-updater", bench.state(), answers, figures);
    std::cout << report(part, settings, static_cast<long>(answers.size()), figures, seconds) << std::flush;
    if (!figures.violations.empty()) {
        bench.keep();
        std::cout << fmt::format("chaos {}: the run's files are kept in {}\n", part, bench.dir().string());
        return 1;
    }
    return 0;
}
