// The player's media chunk: zip reader, QR-code generator, CD+G renderer and the
// media addresses.
export * from "./zip";
export { CdgRenderer } from "./cdg";
import QRCode from "qrcode";

/** Draws a QR code of the text onto the canvas. */
export function drawQrCode(canvas: HTMLCanvasElement, text: string, size: number, dark: string, light: string): Promise<void> {
  return QRCode.toCanvas(canvas, text, {
    width: size,
    margin: 0,
    errorCorrectionLevel: "L",
    color: { dark, light },
  });
}

export * from "./media";
