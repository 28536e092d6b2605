// The page's own audio player: buttons, progress bar, volume, and keyboard control.
import { useCallback, useEffect, useRef, useState } from 'react';
import { formatMediaTime } from '../lib/format.js';
import { waitsForData } from '../lib/media.js';

export const SKIP_SECONDS = 10;

function Glyph({ size, d, className }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" className={className} aria-hidden="true">
      <path d={d} fill="currentColor" />
    </svg>
  );
}

const PATHS = {
  play: 'M8 5v14l11-7z',
  pause: 'M6 5h4v14H6zM14 5h4v14h-4z',
  rewind: 'M11 18V6l-8.5 6zm.5-6 8.5 6V6z',
  forward: 'M4 18l8.5-6L4 6zm9-12v12l8.5-6z',
  volumeHigh: 'M3 9v6h4l5 5V4L7 9H3zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.47 4.47 0 0 0 2.5-4zM14 3.23v2.06a7 7 0 0 1 0 13.42v2.06A9 9 0 0 0 14 3.23z',
  volumeLow: 'M5 9v6h4l5 5V4L9 9H5zm11.5 3A4.5 4.5 0 0 0 14 8v8a4.47 4.47 0 0 0 2.5-4z',
  volumeOff: 'M16.5 12A4.5 4.5 0 0 0 14 8v2.18l2.45 2.45c.03-.2.05-.41.05-.63zM19 12c0 .94-.2 1.82-.54 2.64l1.51 1.51A8.8 8.8 0 0 0 21 12a9 9 0 0 0-7-8.77v2.06A7 7 0 0 1 19 12zM4.27 3 3 4.27 7.73 9H3v6h4l5 5v-6.73l4.25 4.25c-.67.52-1.42.93-2.25 1.18v2.06a9 9 0 0 0 3.69-1.81L19.73 21 21 19.73l-9-9L4.27 3zM12 4 9.91 6.09 12 8.18V4z',
  note: 'M12 3v10.55A4 4 0 1 0 14 17V7h4V3h-6z',
  arc: 'M12 2a10 10 0 0 1 10 10h-2.5A7.5 7.5 0 0 0 12 4.5z',
};

export function AudioPlayer({ src, title, onError }) {
  const audioRef = useRef(null);
  const onErrorRef = useRef(onError);
  onErrorRef.current = onError;
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [loading, setLoading] = useState(true);
  const [sliderShown, setSliderShown] = useState(false);
  const durationRef = useRef(0);
  durationRef.current = duration;

  useEffect(() => {
    const el = audioRef.current;
    // The flags follow the element itself, so no order of its events (a seek while playing,
    // a seek after the end, a pause while it waits for data) can leave the play button
    // disabled while the element could play.
    const sync = () => {
      setPlaying(!el.paused && !el.ended);
      setLoading(waitsForData(el));
    };
    const handlers = {
      play: sync,
      pause: sync,
      timeupdate: () => setPosition(el.currentTime),
      durationchange: () => setDuration(el.duration),
      loadedmetadata: () => {
        setDuration(el.duration);
        sync();
      },
      loadeddata: sync,
      canplay: sync,
      canplaythrough: sync,
      waiting: sync,
      playing: sync,
      seeking: () => setPosition(el.currentTime),
      seeked: () => {
        setPosition(el.currentTime);
        sync();
      },
      ended: sync,
      error: () => {
        const err = el.error;
        const text = err ? `Error ${err.code}: ${err.message || 'Unknown'}` : 'Unknown error';
        onErrorRef.current?.(text);
      },
    };
    for (const [name, fn] of Object.entries(handlers)) el.addEventListener(name, fn);
    return () => {
      for (const [name, fn] of Object.entries(handlers)) el.removeEventListener(name, fn);
    };
  }, []);

  const togglePlay = useCallback(() => {
    const el = audioRef.current;
    if (!el) return;
    if (playing) {
      el.pause();
      return;
    }
    const request = el.play();
    if (request && typeof request.catch === 'function') {
      request.catch((err) => {
        // A pause (or a new source) before the first sound refuses the play that was asked
        // for; that is the listener's own doing, not a failure of the file.
        if (err?.name === 'AbortError') return;
        console.error('[AudioPlayer] play error:', err);
        onErrorRef.current?.(err?.message || 'Playback failed');
      });
    }
  }, [playing]);

  const skip = useCallback((delta) => {
    const el = audioRef.current;
    if (!el) return;
    el.currentTime = Math.min(Math.max(el.currentTime + delta, 0), durationRef.current || 0);
    setPosition(el.currentTime);
  }, []);

  const toggleMute = useCallback(() => {
    const el = audioRef.current;
    if (!el) return;
    if (muted) {
      el.muted = false;
      setMuted(false);
    } else {
      el.muted = true;
      setMuted(true);
    }
  }, [muted]);

  useEffect(() => {
    const onKey = (e) => {
      if (e.target instanceof HTMLInputElement) return;
      if (e.code === 'Space') togglePlay();
      else if (e.code === 'ArrowLeft') skip(-SKIP_SECONDS);
      else if (e.code === 'ArrowRight') skip(SKIP_SECONDS);
      else if (e.code === 'KeyM') toggleMute();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [togglePlay, skip, toggleMute]);

  const seek = (e) => {
    const el = audioRef.current;
    if (!el || !(duration > 0) || !Number.isFinite(duration)) return;
    const rect = e.currentTarget.getBoundingClientRect();
    const share = Math.min(Math.max((e.clientX - rect.left) / rect.width, 0), 1);
    el.currentTime = share * duration;
    setPosition(el.currentTime);
  };

  const onVolume = (e) => {
    const v = Number(e.target.value);
    const el = audioRef.current;
    setVolume(v);
    if (el) el.volume = v;
    if (v > 0) {
      if (el) el.muted = false;
      setMuted(false);
    }
  };

  const progress = duration > 0 ? (position / duration) * 100 : 0;
  let playGlyph = <Glyph size={28} d={PATHS.play} />;
  if (loading && !playing) playGlyph = <Glyph size={28} d={PATHS.arc} className="audio-player-loading" />;
  else if (playing) playGlyph = <Glyph size={28} d={PATHS.pause} />;
  let volumeGlyph = PATHS.volumeHigh;
  if (muted || volume === 0) volumeGlyph = PATHS.volumeOff;
  else if (volume < 0.5) volumeGlyph = PATHS.volumeLow;

  return (
    <div className="audio-player">
      <audio ref={audioRef} src={src} preload="metadata" />
      {title ? (
        <div className="audio-player-title">
          <div className="audio-player-icon">
            <Glyph size={18} d={PATHS.note} />
          </div>
          <div className="audio-player-title-text">{title}</div>
        </div>
      ) : null}
      <div className="audio-player-controls">
        <button type="button" className="audio-player-btn audio-player-btn-skip" title="Back 10s" onClick={() => skip(-SKIP_SECONDS)}>
          <Glyph size={20} d={PATHS.rewind} />
        </button>
        <button
          type="button"
          className="audio-player-btn audio-player-btn-play"
          title={playing ? 'Pause' : 'Play'}
          disabled={loading && !playing}
          onClick={togglePlay}
        >
          {playGlyph}
        </button>
        <button type="button" className="audio-player-btn audio-player-btn-skip" title="Forward 10s" onClick={() => skip(SKIP_SECONDS)}>
          <Glyph size={20} d={PATHS.forward} />
        </button>
      </div>
      <div className="audio-player-progress-container">
        <span className="audio-player-time">{formatMediaTime(position)}</span>
        <div className="audio-player-progress" onClick={seek}>
          <div className="audio-player-progress-bg" />
          <div className="audio-player-progress-fill" style={{ width: `${progress}%` }} />
          <div className="audio-player-progress-handle" style={{ left: `${progress}%` }} />
        </div>
        <span className="audio-player-time">{formatMediaTime(duration)}</span>
      </div>
      <div
        className="audio-player-volume"
        onMouseEnter={() => setSliderShown(true)}
        onMouseLeave={() => setSliderShown(false)}
      >
        <button
          type="button"
          className="audio-player-btn audio-player-btn-volume"
          title={muted ? 'Unmute' : 'Mute'}
          onClick={toggleMute}
        >
          <Glyph size={20} d={volumeGlyph} />
        </button>
        <div className={sliderShown ? 'audio-player-volume-slider visible' : 'audio-player-volume-slider'}>
          <input type="range" min="0" max="1" step="0.05" value={muted ? 0 : volume} onChange={onVolume} />
        </div>
      </div>
    </div>
  );
}
