// The player's CD+G renderer: the library's, kept drawing on graphics it cannot draw.
import CDGraphics, { type Frame, type RenderOptions } from "cdgraphics";

const WIDTH = 300;
const HEIGHT = 216;

/**
 * Draws CD+G graphics at a playing time. Graphics that scroll while no border colour
 * is set make the library read past its screen and fail half-way through a frame; the
 * frame then comes back as far as it was drawn, so the drawing goes on and catches up
 * with the next frame the library can draw.
 * Throws only for data that is no ArrayBuffer and for a time that is no number >= 0.
 */
export class CdgRenderer {
  private readonly lib: CDGraphics;
  private last: Frame | null = null;

  constructor(data: ArrayBuffer) {
    this.lib = new CDGraphics(data);
  }

  render(time: number, options: RenderOptions = {}): Frame {
    if (Number.isNaN(time) || time < 0) throw new Error(`Invalid time: ${time}`);
    try {
      this.last = this.lib.render(time, options);
    } catch (e) {
      console.warn("CD+G frame not drawn", e);
      // The library paints into the same picture every time.
      this.last = this.last
        ? { ...this.last, isChanged: true }
        : { imageData: new ImageData(WIDTH, HEIGHT), isChanged: true, backgroundRGBA: [0, 0, 0, 0], contentBounds: [0, 0, 0, 0] };
    }
    return this.last;
  }
}
