// The single receive stream of the TQV650 device class.
//
// A read goes straight to the driver core, which converts whole frames out of
// its host ring into the caller's buffers; nothing is buffered here. The log
// lines of lost frames are merged in a storm of losses: the first at once,
// then at most one a second with the frames lost since the previous line,
// and what is left when the stream is deactivated or closed.
#include "soapy_tqv650.h"

#include "tqv650_core.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

void logError(const std::string& reason) { SoapySDR::log(SOAPY_SDR_ERROR, "TQV650: " + reason); }

void logFramesLost(std::optional<uint64_t> frames) {
    if (frames) SoapySDR::log(SOAPY_SDR_SSI, "TQV650: " + std::to_string(*frames) + " frames lost");
}

}  // namespace

std::vector<std::string> SoapyTQV650::getStreamFormats(int, size_t) const {
    return {SOAPY_SDR_CF32, SOAPY_SDR_CS32, SOAPY_SDR_CS16};
}

std::string SoapyTQV650::getNativeStreamFormat(int, size_t, double& fullScale) const {
    if (iqBits == 16) {
        fullScale = 32768.0;
        return SOAPY_SDR_CS16;
    }
    fullScale = 2147483648.0;
    return SOAPY_SDR_CS32;
}

SoapySDR::Stream* SoapyTQV650::setupStream(const int direction, const std::string& format,
                                           const std::vector<size_t>& channels, const SoapySDR::Kwargs&) {
    if (direction != SOAPY_SDR_RX) throw std::runtime_error("TQV650 is receive only");

    std::vector<size_t> list = channels;
    if (list.empty()) list.push_back(0);

    const int32_t provided = tqv650_mode_channel_count(int32_t(dspMode));
    if (list.size() > size_t(provided))
        throw std::runtime_error("TQV650: the current dsp_mode provides " + std::to_string(provided) +
                                 " channel(s); set dsp_mode to SEPARATE for two");

    uint32_t code = 0;
    if (format == SOAPY_SDR_CF32)
        code = TQV650_FORMAT_CF32;
    else if (format == SOAPY_SDR_CS32)
        code = TQV650_FORMAT_CS32;
    else if (format == SOAPY_SDR_CS16)
        code = TQV650_FORMAT_CS16;
    else
        throw std::runtime_error("TQV650: unsupported stream format " + format);

    auto handle = std::make_unique<RxStream>(RxStream{code, std::move(list)});
    RxStream* const newest = handle.get();
    {
        std::lock_guard<std::mutex> lock(setupStreamMutex);
        streamHandles.push_back(std::move(handle));
    }
    // From here on every earlier handle is refused.
    currentStream.store(newest, std::memory_order_release);

    // A read fills as many buffers as the core has outputs. When the new
    // stream has fewer channels than the core was last given, shrink the
    // core's outputs now (host side only, nothing is sent to the receiver),
    // so that a read never writes through a buffer the caller did not pass.
    const auto wanted = int32_t(newest->channels.size());
    if (wanted < mappedOutputs && tqv650_set_output_map(context, mappedChannels.data(), wanted) == TQV650_OK)
        mappedOutputs = wanted;

    return reinterpret_cast<SoapySDR::Stream*>(newest);
}

SoapyTQV650::RxStream* SoapyTQV650::streamOf(SoapySDR::Stream* stream) const {
    RxStream* const current = currentStream.load(std::memory_order_acquire);
    if (current == &implicitStream) return current;
    return current != nullptr && reinterpret_cast<RxStream*>(stream) == current ? current : nullptr;
}

void SoapyTQV650::closeStream(SoapySDR::Stream* stream) {
    RxStream* const current = currentStream.load(std::memory_order_acquire);
    if (current == &implicitStream) {
        stopStream();
        return;
    }
    auto* const handle = reinterpret_cast<RxStream*>(stream);
    if (handle == current) {
        // The current stream keeps its channels and format: its handle stays
        // valid for another activation.
        stopStream();
        return;
    }
    // An older handle goes alone: the current stream is none of its business.
    std::lock_guard<std::mutex> lock(setupStreamMutex);
    std::erase_if(streamHandles, [&](const std::unique_ptr<RxStream>& h) { return h.get() == handle; });
}

size_t SoapyTQV650::getStreamMTU(SoapySDR::Stream*) const {
    const size_t channels = size_t(tqv650_mode_channel_count(int32_t(dspMode)));
    const size_t bytesPerSample = size_t(iqBits / 8);
    return TQV650_PAYLOAD_BYTES / (channels * bytesPerSample * 2);
}

int SoapyTQV650::activateStream(SoapySDR::Stream* handle, const int flags, long long, size_t) {
    const RxStream* const stream = streamOf(handle);
    if (stream == nullptr) {
        logError("this stream handle was closed or replaced by a later setupStream");
        return SOAPY_SDR_STREAM_ERROR;
    }
    if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
    // Losses of an earlier run are told before this one starts.
    flushLossReport();

    const std::vector<size_t>& streamChannels = stream->channels;
    int32_t map[2] = {0, 0};
    int32_t outputs = 1;
    if (!streamChannels.empty()) {
        outputs = int32_t(std::min<size_t>(streamChannels.size(), 2));
        for (int32_t k = 0; k < outputs; ++k) {
            // Refuse before converting: channel 2^32 must not become channel 0.
            if (streamChannels[size_t(k)] > 1)
                return failActivation("stream channel " + std::to_string(streamChannels[size_t(k)]) +
                                      " does not exist; channels are 0 and 1");
            map[k] = int32_t(streamChannels[size_t(k)]);
        }
    }

    // Frames of the old size must not stay in the ring when the frame size
    // changes on an active stream: stop first, so that the start below
    // empties the ring.
    const int32_t channels = tqv650_mode_channel_count(int32_t(dspMode));
    if (streamActive && (channels != activeChannels || iqBits != activeIqBits)) {
        tqv650_stop(context);
        streamActive = false;
    }

    int32_t restart = 0;
    if (tqv650_set_operation_mode(context, int32_t(dspMode), decimation, iqBits, &restart) != TQV650_OK)
        return failActivation(tqv650_last_error(context));
    // The mode command resets the core's outputs to one per device channel.
    mappedChannels = {0, 1};
    mappedOutputs = channels;

    if (tqv650_set_output_map(context, map, outputs) != TQV650_OK) {
        // The core keeps output 0 when only output 1 was refused.
        if (map[0] >= 0 && map[0] < channels) mappedChannels[0] = map[0];
        return failActivation(tqv650_last_error(context));
    }
    mappedChannels = {map[0], outputs > 1 ? map[1] : mappedChannels[1]};
    mappedOutputs = outputs;

    if (restart != 0) tqv650_stop(context);

    if (tqv650_start(context) != TQV650_OK) return failActivation(tqv650_last_error(context));
    streamActive = true;
    activeChannels = channels;
    activeIqBits = iqBits;
    return 0;
}

int SoapyTQV650::failActivation(const std::string& reason) {
    logError(reason);
    // A stream that was active before runs no more: neither in the old mode
    // nor in what of the new one reached the receiver.
    stopStream();
    return SOAPY_SDR_STREAM_ERROR;
}

int SoapyTQV650::deactivateStream(SoapySDR::Stream* handle, int, long long) {
    if (streamOf(handle) == nullptr) return SOAPY_SDR_STREAM_ERROR;
    stopStream();
    return 0;
}

void SoapyTQV650::stopStream() {
    if (streamActive) {
        tqv650_stop(context);
        streamActive = false;
    }
    flushLossReport();
}

void SoapyTQV650::reportLoss(const uint64_t frames) {
    std::optional<uint64_t> report;
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        report = lossReports.add(frames, loss_report::Clock::now());
        lossPending.store(lossReports.pending(), std::memory_order_relaxed);
    }
    logFramesLost(report);
}

void SoapyTQV650::reportDueLoss() {
    std::optional<uint64_t> report;
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        report = lossReports.due(loss_report::Clock::now());
        lossPending.store(lossReports.pending(), std::memory_order_relaxed);
    }
    logFramesLost(report);
}

void SoapyTQV650::flushLossReport() {
    std::optional<uint64_t> report;
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        report = lossReports.flush();
        lossPending.store(false, std::memory_order_relaxed);
    }
    logFramesLost(report);
}

int SoapyTQV650::readStream(SoapySDR::Stream* handle, void* const* buffs, const size_t numElems, int& flags,
                            long long& timeNs, const long timeoutUs) {
    flags = 0;
    timeNs = 0;
    // A refused handle gets nothing: its buffers may be sized for another
    // format or fewer channels than the current stream's.
    const RxStream* const stream = streamOf(handle);
    if (stream == nullptr) return SOAPY_SDR_STREAM_ERROR;
    if (numElems == 0) return 0;

    const auto frames = int32_t(std::min<size_t>(numElems, std::numeric_limits<int32_t>::max()));
    tqv650_read_status status{};
    const int32_t result = tqv650_read(context, buffs, frames, int32_t(stream->format), timeoutUs, &status);

    if (result < 0) {
        // The acquisition has ended for good (the receiver is gone): say why,
        // as the caller sees only the status code.
        if (result == TQV650_ERR_USB) logError(tqv650_last_error(context));
        return SOAPY_SDR_STREAM_ERROR;
    }
    if (status.frames_lost != 0 || status.overrun != 0) {
        // Every loss is an overflow for the caller; its log line may be
        // merged with those of the losses around it.
        reportLoss(status.frames_lost);
        return SOAPY_SDR_OVERFLOW;
    }
    // Merged losses are told within about a second even when the losses
    // have stopped.
    if (lossPending.load(std::memory_order_relaxed)) reportDueLoss();
    return result == 0 ? SOAPY_SDR_TIMEOUT : int(result);
}
