// Runs in the browser: encodes a short VP9 video and wraps it in an MP4 file.
import { Muxer, ArrayBufferTarget } from "mp4-muxer";

window.makeMp4 = async (seconds, width, height, fps) => {
  const muxer = new Muxer({ target: new ArrayBufferTarget(), video: { codec: "vp9", width, height }, fastStart: "in-memory" });
  const encoder = new VideoEncoder({ output: (chunk, meta) => muxer.addVideoChunk(chunk, meta), error: (e) => { throw e; } });
  encoder.configure({ codec: "vp09.00.10.08", width, height, bitrate: 200000, framerate: fps });
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext("2d");
  const frames = Math.round(seconds * fps);
  for (let i = 0; i < frames; i++) {
    ctx.fillStyle = `hsl(${(i * 360) / frames}, 70%, 45%)`;
    ctx.fillRect(0, 0, width, height);
    ctx.fillStyle = "#fff";
    ctx.font = `${Math.floor(height / 4)}px sans-serif`;
    ctx.fillText(`frame ${i}`, 10, height / 2);
    const frame = new VideoFrame(canvas, { timestamp: Math.round((i * 1e6) / fps), duration: Math.round(1e6 / fps) });
    encoder.encode(frame, { keyFrame: i % fps === 0 });
    frame.close();
  }
  await encoder.flush();
  muxer.finalize();
  const bytes = new Uint8Array(muxer.target.buffer);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
};
