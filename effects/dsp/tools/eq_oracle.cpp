// eq_oracle: designs the given bands with the equaliser (settled at the rate)
// and prints, as JSON on standard output, each band's magnitude in dB and
// the enabled bands' sum at log-spaced frequencies from 20 Hz to 20 kHz.
//
//   eq_oracle [--rate=R] [--points=N] KIND,FREQ,GAIN,Q,SLOPE[,ENABLED] ...
//
// KIND is the equaliser's band kind (0 high-pass, 1 low-pass, 2 low shelf,
// 3 high shelf, 4 peak); at most eight bands. Bad arguments end with one line
// on standard error and status 2.

#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/src/eq.hpp"

namespace {

// Every call comes before the first byte of JSON is printed, so a refused command line leaves
// standard output empty.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "eq_oracle: %s\n", why.c_str());
    std::exit(2);
}

// The whole text must be one finite number. "48k" fails because characters are left over, an empty
// text fails to parse, and "inf" parses but is then rejected.
std::optional<double> number(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::vector<double> fields(std::string_view text) {
    std::vector<double> out;
    for (;;) {
        const auto comma = text.find(',');
        // Without a comma, find() returns npos and substr() takes the rest of the text. An empty
        // field, as in "1,,2" or after a trailing comma, is not a number and ends the program.
        auto v = number(text.substr(0, comma));
        if (!v) usage("not a number in band \"" + std::string(text) + "\"");
        out.push_back(*v);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

dsp::BandSettings band_of(std::string_view text) {
    const auto f = fields(text);
    if (f.size() != 5 && f.size() != 6) usage("a band is KIND,FREQ,GAIN,Q,SLOPE[,ENABLED]: " + std::string(text));
    // Checked before the cast, because converting a double outside the range of the integer type
    // is undefined. A kind that fits may still be refused by set_band() in main.
    if (f[0] < 0 || f[0] > 255 || f[0] != std::floor(f[0])) usage("bad band kind: " + std::string(text));
    if (f[4] < 0 || f[4] > 65535) usage("bad slope: " + std::string(text));
    dsp::BandSettings s;
    s.kind = static_cast<std::uint8_t>(f[0]);
    s.freq = static_cast<float>(f[1]);
    s.gain = static_cast<float>(f[2]);
    s.q = static_cast<float>(f[3]);
    s.slope = static_cast<std::uint16_t>(f[4]);
    // The sixth field is optional: without it the band is on, and only 0 switches it off.
    s.enabled = f.size() == 5 || f[5] != 0;
    return s;
}

// 20 log10 |H(e^jw)| of the band's cascade as the equaliser built it.
double section_db(const dsp::BiquadSection& section, double freq, double rate) {
    // z1 is a delay of one sample at this frequency. At half the rate it is -1, and z2 is then 1.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freq / rate);
    const std::complex<double> z2 = z1 * z1;
    // Stages in cascade multiply, so the product starts at 1 and a section without stages reads 0
    // dB.
    std::complex<double> h = 1.0;
    for (unsigned s = 0; s < section.stages; ++s) {
        const auto& b = section.biquads[0][s];
        h *= (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 + b.a1 * z1 + b.a2 * z2);
    }
    return 20.0 * std::log10(std::abs(h));
}

void print_list(const std::vector<double>& values) {
    std::fputc('[', stdout);
    // 17 significant digits let a reader recover each double exactly.
    for (std::size_t i = 0; i < values.size(); ++i) std::printf(i ? ",%.17g" : "%.17g", values[i]);
    std::fputc(']', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double rate = 48000;
    long points = 200;
    std::vector<dsp::BandSettings> bands;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--rate=")) {
            auto v = number(arg.substr(7));
            if (!v || *v <= 0) usage("bad rate: " + std::string(arg));
            rate = *v;
        } else if (arg.starts_with("--points=")) {
            auto v = number(arg.substr(9));
            // At least two points are needed, because the frequency spacing divides by points - 1.
            if (!v || *v < 2 || *v > 100000 || *v != std::floor(*v)) usage("bad point count: " + std::string(arg));
            points = static_cast<long>(*v);
        } else {
            // Anything that is not one of the two options is read as a band, so a mistyped option
            // ends as a bad number.
            bands.push_back(band_of(arg));
        }
    }
    if (bands.empty()) usage("no band given");
    if (bands.size() > dsp::eq::kBands) usage("at most 8 bands");

    auto eq = dsp::Eq::create(1);
    if (!eq) usage("the equaliser cannot be created");
    eq->set_band_count(static_cast<unsigned>(bands.size()));
    for (unsigned i = 0; i < bands.size(); ++i)
        if (!eq->set_band(i, bands[i])) usage("band " + std::to_string(i) + " refused");
    // Preparing settles every smoother on its target and designs the bands.
    if (!eq->prepare(static_cast<float>(rate))) usage("bad rate");

    std::vector<double> freqs(static_cast<std::size_t>(points));
    // Equal ratios from 20 Hz to 20 x 1000 = 20000 Hz. Three points give 20, 632.5 and 20000.
    for (long i = 0; i < points; ++i) freqs[i] = 20.0 * std::pow(1000.0, static_cast<double>(i) / (points - 1));
    std::vector<double> total(freqs.size(), 0.0);

    std::printf("{\"rate\":%.17g,\"freqs\":", rate);
    print_list(freqs);
    std::fputs(",\"bands\":[", stdout);
    for (unsigned i = 0; i < bands.size(); ++i) {
        const auto& band = eq->band(i);
        std::vector<double> db(freqs.size());
        for (std::size_t k = 0; k < freqs.size(); ++k) {
            db[k] = section_db(band.section, freqs[k], rate);
            // Adding decibels multiplies the magnitudes, as running the bands in series does. A
            // disabled band is still printed but adds nothing to the total.
            if (band.settings.enabled) total[k] += db[k];
        }
        std::printf("%s{\"kind\":%u,\"stages\":%u,\"enabled\":%s,\"db\":", i ? "," : "", band.settings.kind,
                    band.section.stages, band.settings.enabled ? "true" : "false");
        print_list(db);
        std::fputc('}', stdout);
    }
    std::fputs("],\"total_db\":", stdout);
    print_list(total);
    std::fputs("}\n", stdout);
}
