"""Reference of the speech engine's audio front end, written from its formulas
in numpy (float64), for the engine's tests.

  audio_reference.py wav IN.wav OUT.f32      samples at 16 kHz (mean of channels, resampled)
  audio_reference.py mel IN.f32 OUT.f32      128 x frames log-mel, row-major
  audio_reference.py silence IN.f32 OUT.f32  samples kept by the silence skipper
"""
import math
import sys
import wave

import numpy as np


def i0(x):
    q = x * x / 4.0
    term = np.ones_like(x)
    total = np.ones_like(x)
    for k in range(1, 21):
        term = term * q / (k * k)
        total = total + term
    return total


def resample(x, rate):
    frames = len(x)
    out = frames * 16000 // rate
    r = 16000.0 / rate
    c = min(r, 1.0)
    beta = 6.0
    p = np.arange(out, dtype=np.float64) / r
    k = np.trunc(p).astype(np.int64)[:, None] + np.arange(-15, 17)[None, :]
    t = k - p[:, None]
    tc = t * c
    with np.errstate(divide='ignore', invalid='ignore'):
        sinc = np.where(np.abs(tc) < 1e-9, 1.0, np.sin(math.pi * tc) / (math.pi * tc))
    u = t / 16.0
    inside = (u > -1.0) & (u < 1.0)
    w = np.where(inside, i0(beta * np.sqrt(np.clip(1.0 - u * u, 0.0, None))) / i0(np.array(beta)), 0.0)
    weight = w * sinc * c
    total = weight.sum(axis=1)
    valid = (k >= 0) & (k < frames)
    values = np.where(valid, x[np.clip(k, 0, frames - 1)].astype(np.float64), 0.0)
    s = (weight * values).sum(axis=1)
    return np.where(total > 1e-9, s / np.where(total > 1e-9, total, 1.0), 0.0).astype(np.float32)


def read_wav(path):
    with wave.open(path, 'rb') as f:
        channels, rate = f.getnchannels(), f.getframerate()
        data = np.frombuffer(f.readframes(f.getnframes()), dtype='<i2').astype(np.int32)
    data = data[: len(data) // channels * channels].reshape(-1, channels)
    mono = (data.sum(axis=1).astype(np.float32) / np.float32(channels)) / np.float32(32768.0)
    return mono if rate == 16000 else resample(mono, rate)


def hz_to_mel(f):
    return f / (200.0 / 3.0) if f < 1000.0 else 15.0 + math.log(f / 1000.0) * 27.0 / math.log(6.4)


def mel_to_hz(m):
    return m * 200.0 / 3.0 if m < 15.0 else 1000.0 * math.exp(math.log(6.4) / 27.0 * (m - 15.0))


def mel(x):
    n = len(x)
    frames = n // 160
    padded = np.zeros(n + 400)
    padded[200:200 + n] = x
    for i in range(200):
        left, right = 200 - i, n - 2 - i
        padded[i] = x[left] if 0 <= left < n else 0.0
        padded[200 + n + i] = x[right] if 0 <= right < n else 0.0
    window = 0.5 * (1.0 - np.cos(2.0 * math.pi * np.arange(400) / 400))
    idx = 160 * np.arange(frames)[:, None] + np.arange(400)[None, :]
    seg = padded[idx] * window[None, :]
    angle = 2.0 * math.pi * np.arange(201)[:, None] * np.arange(400)[None, :] / 400
    re = seg @ np.cos(angle).T
    im = seg @ np.sin(angle).T
    power = re * re + im * im
    top = hz_to_mel(8000.0)
    hz = np.array([mel_to_hz(j * top / 129) for j in range(130)])
    d = np.diff(hz)
    d[d == 0] = 1e-6
    f = 40.0 * np.arange(201)
    filters = np.zeros((128, 201))
    for m in range(128):
        rise = (f - hz[m]) / d[m]
        fall = (hz[m + 2] - f) / d[m + 1]
        filters[m] = np.maximum(0.0, np.minimum(rise, fall)) * 2.0 / (hz[m + 2] - hz[m])
    value = np.log10(np.maximum(1e-10, power @ filters.T))
    value = (np.maximum(value, value.max() - 8.0) + 4.0) / 4.0
    return value.T.astype(np.float32)


def skip_silence(x):
    n = len(x)
    frames = (n + 159) // 160
    rms = np.array([math.sqrt(float(np.sum(x[i * 160:(i + 1) * 160].astype(np.float64) ** 2)) /
                              len(x[i * 160:(i + 1) * 160])) for i in range(frames)], dtype=np.float32)
    smooth = np.zeros(frames, dtype=np.float32)
    s = rms[0]
    for i in range(frames):
        if i > 0:
            s = np.float32(np.float32(0.2) * rms[i]) + np.float32(np.float32(0.8) * s)
        smooth[i] = s
    threshold = np.float32(np.sort(smooth)[int((frames - 1) * 0.25)] * np.float32(1.8))
    threshold = min(max(threshold, np.float32(0.002)), np.float32(0.025))
    voiced = smooth > threshold
    i = 0
    while i < frames:
        if not voiced[i]:
            i += 1
            continue
        j = i
        while j < frames and voiced[j]:
            j += 1
        if j - i < 5:
            voiced[i:j] = False
        i = j
    keep = np.zeros(frames, dtype=bool)
    for i in np.nonzero(voiced)[0]:
        keep[max(0, i - 3):min(frames, i + 4)] = True
    out, silent = [], 0
    for i in range(frames):
        if keep[i]:
            silent = 0
        else:
            silent += 1
            if silent > 60:
                continue
        out.append(x[i * 160:(i + 1) * 160])
    return np.concatenate(out).astype(np.float32)


def main():
    mode, src, dst = sys.argv[1:4]
    if mode == 'wav':
        out = read_wav(src)
    else:
        x = np.fromfile(src, dtype='<f4')
        out = mel(x) if mode == 'mel' else skip_silence(x)
    out.astype('<f4').tofile(dst)


main()
