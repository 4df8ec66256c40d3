/*
 * Keeps a list of extra capture sources and adds their audio to the main capture's blocks. Adding
 * a source opens its device stream, whose callback converts each delivery, writes it to the
 * source's ring and moves its meters without taking a lock. The main capture thread enters through
 * mix_and_pass_on, which takes the list lock, mixes from the rings and hands the block on, or
 * parks it in `held` while a source is late. Commands share that list lock; gain, mute, solo and
 * peaks are atomics because the capture threads use them without it. set_main_format has to run
 * before a source can be added.
 */
#include "audio/mixer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/device_id.h"
#include "common/log.h"

namespace velmora {

using audio_dev::Direction;
using audio_dev::SampleFormat;

namespace {
// At one block per 10 ms a meter falls to about half in 11 blocks (0.94^11 ≈ 0.51), roughly 110
// ms.
constexpr float kPeakDecay = 0.94f;
// A source's meters fall by kPeakDecay per block it delivers, so its blocks stay at 10 ms.
constexpr std::chrono::milliseconds kSourceBlock{10};
// About -100 dB. A source at or below this gain is skipped in the mix and holds no main block
// back.
constexpr float kSilentGain = 1e-5f;
// How long main blocks wait for a late source at most.
constexpr size_t kLongestHoldMs = 250;

// The caller holds `sources_mutex`. The returned reference keeps the source alive even if it
// leaves the list later; an unknown id gives null.
std::shared_ptr<MixerSource> find_source(MixerState& mixer, std::string_view id) {
    for (auto& s : mixer.sources)
        if (s->id == id) return s;
    return nullptr;
}

Error not_found(std::string_view id) { return err(fmt::format("Source-ID '{}' nicht gefunden", id)); }

// Runs `change` under the list lock, so the source cannot be removed halfway. The lock does not
// hold off the source's capture thread, so `change` may touch only the atomic fields.
template <typename Change>
Status change_source(MixerState& mixer, std::string_view id, Change change) {
    std::lock_guard lock(mixer.sources_mutex);
    auto s = find_source(mixer, id);
    if (!s) return not_found(id);
    change(*s);
    return ok_status();
}

// Has to match the cases of push_source_samples: a format let through here but missing there would
// deliver blocks that are silently dropped.
bool is_capturable(SampleFormat f) {
    return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16;
}

}  // namespace

// With 1000 handed out last, a clock at 1000 gives 1001, and a clock set back to 900 then gives
// 1002. Ids therefore keep rising within one run of the program.
uint64_t unique_id_millis() {
    static std::atomic<uint64_t> last{0};
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    uint64_t ms = now > 0 ? static_cast<uint64_t>(now) : 0;
    uint64_t prev = last.load();
    uint64_t next;
    // A failed exchange loads the current value into `prev`, so `next` is worked out afresh and
    // two threads cannot leave with the same number.
    do {
        next = ms > prev ? ms : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

std::string_view source_kind_text(SourceKind kind) {
    switch (kind) {
        case SourceKind::Loopback:
            return "loopback";
        case SourceKind::Input:
            return "input";
        case SourceKind::AppLoopback:
            return "app-loopback";
    }
    return "";
}

// Each atomic is loaded on its own, so the two peaks may come from different blocks. The plain
// fields are set before a source is shared and can be read without a lock.
SourceInfo source_info(const MixerSource& s) {
    return SourceInfo{s.id,          s.name,          s.device_id,    s.kind,
                      s.sample_rate, s.channels,      s.gain.load(),  s.muted.load(),
                      s.solo.load(), s.peak_l.load(), s.peak_r.load()};
}

json::Value to_json(const SourceInfo& i) {
    json::Object o;
    o.set("id", i.id);
    o.set("name", i.name);
    o.set("device_id", i.device_id);
    o.set("kind", source_kind_text(i.kind));
    o.set("sample_rate", unsigned{i.sample_rate});
    o.set("channels", unsigned{i.channels});
    o.set("gain", json::F32{i.gain});
    o.set("muted", i.muted);
    o.set("solo", i.solo);
    o.set("peak_l", json::F32{i.peak_l});
    o.set("peak_r", json::F32{i.peak_r});
    return o;
}

// A null `layer` selects the default device layer.
std::shared_ptr<MixerState> create_mixer_state(std::shared_ptr<audio_dev::DeviceLayer> layer) {
    auto m = std::make_shared<MixerState>();
    m->layer = layer ? std::move(layer) : audio_dev::default_device_layer();
    return m;
}

// A rate of 0 makes add_device_source refuse. Sources already in the list keep the layout they
// were created with.
void set_main_format(MixerState& mixer, uint32_t sample_rate, uint16_t channels) {
    mixer.main_sample_rate = sample_rate;
    mixer.main_channels = channels;
    // Blocks a previous capture left waiting belong to no one now.
    std::lock_guard lock(mixer.sources_mutex);
    mixer.held.clear();
}

// Device lookup, stream building and starting run without the list lock, so the main capture keeps
// mixing meanwhile. The source joins the list last, and a failure on the way leaves the list as it
// was.
Result<SourceInfo> add_device_source(MixerState& mixer, std::string_view device_id) {
    // Read once, so the comparison with the device and the new source's pacer use the same rate
    // even if the main capture restarts meanwhile.
    const uint32_t main_rate = mixer.main_sample_rate.load();
    if (main_rate == 0) return err("Haupt-Capture läuft nicht — erst Audioquelle im Hauptfenster starten");
    auto parts = split_device_id(device_id);
    if (!parts) return err(fmt::format("Ungültige Device-ID: {}", device_id));
    auto dir = direction_of(parts->kind);
    if (!dir) return err(fmt::format("Unbekannter Device-Typ: {}", parts->kind));
    const bool input = *dir == Direction::Input;

    DeviceLookup found = find_device(*mixer.layer, *dir, parts->name);
    if (found.outcome == DeviceLookup::Outcome::EnumerationFailed)
        return err(fmt::format("{}_devices: {}", input ? "input" : "output", found.error));
    if (found.outcome == DeviceLookup::Outcome::NotFound)
        return err(fmt::format("{}-Device '{}' nicht gefunden", input ? "Input" : "Output", parts->name));
    if (!found.device.config)
        return err(
            fmt::format("default_{}_config: {}", input ? "input" : "output", found.device.config_error));
    const audio_dev::DeviceConfig config = *found.device.config;
    // A 44100 Hz device under a 48000 Hz main capture would come up 3900 frames short every
    // second, far more than dropping or repeating single frames is meant to even out.
    if (config.sample_rate != main_rate)
        return err(
            fmt::format("Sample-Rate-Mismatch: Device hat {}Hz, Haupt-Capture läuft auf {}Hz. Aktuell müssen "
                        "alle Sources "
                        "die gleiche Sample-Rate haben.",
                        config.sample_rate, main_rate));

    // The callback captures this value, so a later set_main_format does not change the width this
    // source queues.
    const uint16_t main_channels = mixer.main_channels.load();
    auto source = new_mixer_source(main_rate, main_channels);
    // The number lets the same device be added more than once under different ids.
    source->id = fmt::format("{}::{}", device_id, unique_id_millis());
    source->name = parts->name;
    source->device_id = std::string(device_id);
    source->kind = input ? SourceKind::Input : SourceKind::Loopback;
    source->sample_rate = config.sample_rate;
    source->channels = config.channels;

    if (!is_capturable(config.format))
        return err(
            fmt::format("Unsupported sample format: {}", audio_dev::sample_format_name(config.format)));
    const uint16_t channels = config.channels;
    // The callback owns a reference: the source lives while its stream can still deliver.
    auto built = mixer.layer->build_capture_stream(
        found.device, config, kSourceBlock,
        [source, channels, main_channels](const audio_dev::SampleView& v) {
            push_source_samples(*source, v, channels, main_channels);
        },
        [](const std::string& e) { log::error(kMixerLog, "Additional-Source Stream-Fehler: {}", e); });
    if (!built) return err(fmt::format("build_input_stream: {}", built.error()));
    std::unique_ptr<audio_dev::CaptureStream> stream = std::move(*built);
    SourceInfo info = source_info(*source);  // before the first block can move the meters
    if (Status started = stream->play(); !started) {
        stream.reset();
        return err(fmt::format("stream.play: {}", started.error()));
    }
    {
        std::lock_guard lock(source->stream_mutex);
        // Source and stream now hold each other, since the callback has a reference to the source.
        // Erasing the list entry alone would not free them; remove_source has to move the stream
        // out.
        source->stream = std::move(stream);
    }
    {
        std::lock_guard lock(mixer.sources_mutex);
        // The stream is in place before the source becomes visible, so a removal that finds the
        // source also finds the stream to stop.
        mixer.sources.push_back(source);
    }
    log::info(kMixerLog, "Additional-Source hinzugefügt: {} ({}Hz, {}ch)", info.name, info.sample_rate,
              info.channels);
    return info;
}

// Locks nest in the order list, then stream or loopback. A source has a stream or a stop flag as
// far as it was given one; a null one is skipped.
Status remove_source(MixerState& mixer, std::string_view id) {
    std::shared_ptr<MixerSource> removed;
    std::unique_ptr<audio_dev::CaptureStream> stream;
    std::shared_ptr<std::atomic<bool>> stop;
    {
        std::lock_guard lock(mixer.sources_mutex);
        auto it = std::find_if(mixer.sources.begin(), mixer.sources.end(),
                               [&](const auto& s) { return s->id == id; });
        if (it == mixer.sources.end()) return not_found(id);
        // Taken before the erase, which drops the list's own reference; the name is still needed
        // for the log at the end.
        removed = *it;
        mixer.sources.erase(it);
        {
            std::lock_guard s_lock(removed->stream_mutex);
            stream = std::move(removed->stream);
        }
        std::lock_guard l_lock(removed->loopback_mutex);
        stop = std::move(removed->loopback_stop);
    }
    // Outside the list lock: releasing a stream waits for its capture thread, and the main capture
    // must not wait for that.
    if (stream) {
        (void)stream->pause();
        stream.reset();
    }
    if (stop) stop->store(true);
    log::info(kMixerLog, "Additional-Source entfernt: {}", removed->name);
    return ok_status();
}

std::vector<SourceInfo> list_sources(MixerState& mixer) {
    std::lock_guard lock(mixer.sources_mutex);
    std::vector<SourceInfo> out;
    out.reserve(mixer.sources.size());
    for (auto& s : mixer.sources) out.push_back(source_info(*s));
    return out;
}

Status set_source_gain(MixerState& mixer, std::string_view id, float gain) {
    // 5 is stored as 4 (about +12 dB) and -1 as 0.
    return change_source(mixer, id, [gain](MixerSource& s) { s.gain.store(std::clamp(gain, 0.0f, 4.0f)); });
}

// Leaves the other sources' solo flags alone, so several can be soloed together.
Status set_source_solo(MixerState& mixer, std::string_view id, bool value) {
    return change_source(mixer, id, [value](MixerSource& s) { s.solo.store(value); });
}

Status set_source_muted(MixerState& mixer, std::string_view id, bool value) {
    return change_source(mixer, id, [value](MixerSource& s) { s.muted.store(value); });
}

// The fallbacks for 0 keep `layout` a valid divisor for the mixer. The caller fills in id, name,
// device and format.
std::shared_ptr<MixerSource> new_mixer_source(uint32_t main_rate, uint16_t main_channels) {
    auto source = std::make_shared<MixerSource>();
    source->layout = main_channels == 0 ? 2 : main_channels;
    source->pacer = pulse::ReservePacer(main_rate == 0 ? 48000 : main_rate);
    return source;
}

namespace {

// The caller holds the list lock. A soloed source counts even while it is muted, and then silences
// the others without being heard itself.
bool solo_active(const MixerState& mixer) {
    return std::any_of(mixer.sources.begin(), mixer.sources.end(),
                       [](const auto& s) { return s->solo.load(); });
}

// Mute wins over solo. A NaN gain fails the comparison and counts as silent.
bool audible(const MixerSource& s, bool solo_active) {
    return !s.muted.load() && (!solo_active || s.solo.load()) && s.gain.load() > kSilentGain;
}

// Whether an audible source has not yet delivered the frames a main block of `samples` needs. Once
// blocks wait, they wait until the late source has its reserve again as well: a source released
// the moment it can just fill them would start out empty and have to be stretched to refill.
bool waits_for_a_source(const MixerState& mixer, size_t samples) {
    const bool solo = solo_active(mixer);
    const bool waiting = !mixer.held.empty();
    for (auto& s : mixer.sources) {
        if (!audible(*s, solo)) continue;
        // Counted in frames: a block of 960 samples at a layout of 2 wants 480. With a reserve of
        // 1200 frames, the demand rises to 1680 once blocks are waiting.
        const size_t available = s->buffer.readable().size / s->layout, wanted = samples / s->layout;
        if (s->pacer.runs_dry(available, wanted + (waiting ? s->pacer.reserve() : 0))) return true;
    }
    return false;
}

// out[i] += in[i] × gain. In runs of eight, which the compiler turns into vector instructions.
void add_scaled(float* __restrict out, const float* __restrict in, size_t n, float gain) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t k = 0; k < 8; ++k) out[i + k] += in[i + k] * gain;
    // Takes the rest: of 19 samples, the runs of eight cover 0 to 15 and this loop 16 to 18.
    for (; i < n; ++i) out[i] += in[i] * gain;
}

// Mixes under the list lock.
void mix_locked(MixerState& mixer, std::span<float> block) {
    const bool solo = solo_active(mixer);
    for (auto& s : mixer.sources) {
        if (!audible(*s, solo)) continue;
        // Loaded once, so a gain change takes effect at a block boundary and not in the middle of
        // one.
        const float gain = s->gain.load();
        const size_t width = s->layout;
        const SourceRing::View queued = s->buffer.readable();
        float* out = block.data();
        // The pacer decides which queued frames land where and may call back for several runs when
        // it drops or repeats a frame. Its positions are frames, hence the factor `width`.
        auto step = s->pacer.read(
            queued.size / width, block.size() / width, [&](size_t src, size_t dst, size_t frames) {
                float* to = out + dst * width;
                queued.pieces(src * width, frames * width, [&](const float* from, size_t at, size_t n) {
                    add_scaled(to + at, from, n, gain);
                });
            });
        // Comes after the last read, because it gives the space back to the capture thread. The
        // count can differ from the block's length: 480 frames with one dropped consume 481.
        s->buffer.consume(step.consumed * width);
    }
}

}  // namespace

// Mixes at once with whatever is queued, without looking at held blocks or late sources.
void mix_sources_into(MixerState& mixer, std::span<float> block) {
    std::lock_guard lock(mixer.sources_mutex);
    mix_locked(mixer, block);
}

void mix_and_pass_on(MixerState& mixer, std::vector<float> block,
                     const std::function<void(std::vector<float>&&)>& pass_on) {
    // The direct path unlocks before `pass_on`, but blocks coming out of `held` are passed on
    // under the lock to keep their order. `pass_on` must therefore not call anything that takes
    // the list lock.
    std::unique_lock lock(mixer.sources_mutex);
    // An empty `held` is required too, or this block would overtake the ones waiting.
    if (mixer.held.empty() && !waits_for_a_source(mixer, block.size())) {
        mix_locked(mixer, block);
        lock.unlock();
        pass_on(std::move(block));
        return;
    }
    if (mixer.held.full()) {
        // Only when the blocks are tiny: the oldest goes on as it is, so that nothing is lost.
        std::vector<float> oldest = mixer.held.pop();
        mix_locked(mixer, oldest);
        pass_on(std::move(oldest));
    }
    mixer.held.push(std::move(block));
    const size_t main_rate = std::max<uint32_t>(mixer.main_sample_rate.load(), 1);
    const size_t width = std::max<uint16_t>(mixer.main_channels.load(), 1);
    // In samples: 48000 Hz stereo gives 48000 × 2 × 250 / 1000 = 24000. With blocks of 960, 25 may
    // wait and the 26th pushes the oldest out.
    const size_t longest_wait = main_rate * width * kLongestHoldMs / 1000;
    // In order: a block goes on once every audible source can fill it, or when the blocks have
    // waited long enough (the late source then gets its hole).
    while (!mixer.held.empty() &&
           (mixer.held.samples() > longest_wait || !waits_for_a_source(mixer, mixer.held.front().size()))) {
        // Mixing consumes queued frames, so the condition is tested anew for the next block; a
        // source may cover one held block and not the following one.
        std::vector<float> next = mixer.held.pop();
        mix_locked(mixer, next);
        pass_on(std::move(next));
    }
}

namespace {

// Appends whole frames of `width` samples in the main layout of `m` channels; `sample(i)` gives the
// block's sample i as float.
template <typename Sample>
void push_frames(MixerSource& source, size_t samples, uint16_t c, uint16_t m, Sample sample) {
    // An empty delivery leaves the meters alone instead of counting as a block of decay.
    if (samples == 0) return;
    const size_t width = c == 0 ? 1 : c;
    // Samples of an incomplete last frame are left out: 7 samples of stereo give 3 frames.
    const size_t frames = samples / width;
    const size_t out_width = m == 0 ? 1 : m;
    SourceRing& ring = source.buffer;
    // What does not fit is dropped: the reader has not read for a while (main capture stopped, the
    // source skipped), and the newest audio is the least needed then.
    const size_t fitting = std::min(frames, ring.free_space() / out_width);
    // Samples are put at offsets from this position, and the reader does not see them before
    // `publish`.
    const size_t back = ring.back();
    float peak_left = 0.0f, peak_right = 0.0f;
    size_t at = 0;
    // Runs over the dropped frames as well, so the meters keep moving while the queue is full.
    for (size_t f = 0; f < frames; ++f) {
        const size_t first = f * width;
        const float left = sample(first);
        const float right = width >= 2 ? sample(first + 1) : left;
        const bool kept = f < fitting;
        // The mean keeps two full-scale channels within full scale: 0.8 and 0.4 become 0.6. Both
        // meters then show the same value.
        if (m == 1) {
            const float mono = width >= 2 ? (left + right) * 0.5f : left;
            if (kept) ring.put(back, at++, mono);
            peak_left = std::max(peak_left, std::fabs(mono));
            peak_right = peak_left;
            continue;
        }
        if (kept) {
            ring.put(back, at++, left);
            ring.put(back, at++, right);
            for (uint16_t extra = 2; extra < m; ++extra) ring.put(back, at++, 0.0f);
        }
        peak_left = std::max(peak_left, std::fabs(left));
        peak_right = std::max(peak_right, std::fabs(right));
    }
    // One call for the whole block, so the reader sees complete frames.
    ring.publish(at);

    // Gain is applied to the peaks here and to the audio in the mixer, so the ring holds unscaled
    // samples. Muting lets the meters fall; solo does not affect them.
    const float g = source.muted.load() ? 0.0f : source.gain.load();
    auto update = [g](AtomicF32& peak, float block_peak) {
        // From 0.5, a block peaking at 0.3 with gain 1 shows 0.47, while one peaking at 0.8 shows
        // 0.8 at once.
        const float decayed = peak.load() * kPeakDecay;
        const float now = block_peak * g;
        // An infinite sample times a muted gain of 0 is NaN. Once stored it would stay, since NaN
        // times the decay is NaN again.
        peak.store(std::isnan(now) ? decayed : std::max(decayed, now));
    };
    update(source.peak_l, peak_left);
    update(source.peak_r, peak_right);
}

}  // namespace

void push_source_block(MixerSource& source, std::span<const float> block, uint16_t c, uint16_t m) {
    push_frames(source, block.size(), c, m, [&](size_t i) { return block[i]; });
}

// The format is chosen once per block and each case gives push_frames its own conversion, so there
// is no branch per sample. `v.samples` counts single samples, not frames.
void push_source_samples(MixerSource& source, const audio_dev::SampleView& v, uint16_t c, uint16_t m) {
    switch (v.format) {
        case SampleFormat::F32: {
            const float* in = v.as<float>();
            return push_frames(source, v.samples, c, m, [in](size_t i) { return in[i]; });
        }
        // -32768 becomes -1 and 32767 just under 1.
        case SampleFormat::I16: {
            const int16_t* in = v.as<int16_t>();
            return push_frames(source, v.samples, c, m,
                               [in](size_t i) { return static_cast<float>(in[i]) / 32768.0f; });
        }
        // Unsigned samples have their silence at 32768, which becomes 0; 0 becomes -1 and 65535
        // just under 1.
        case SampleFormat::U16: {
            const uint16_t* in = v.as<uint16_t>();
            return push_frames(source, v.samples, c, m,
                               [in](size_t i) { return (static_cast<float>(in[i]) - 32768.0f) / 32768.0f; });
        }
        default:
            return;  // refused before a stream is built
    }
}

}  // namespace velmora
