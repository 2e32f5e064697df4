// A run's text and attachments as ACP content blocks.
function attachmentBlock(attachment) {
  const { name, mimeType, base64 } = attachment ?? {};
  if (typeof name !== "string" || typeof mimeType !== "string" || typeof base64 !== "string") return null;
  if (mimeType.startsWith("image/")) return { type: "image", mimeType, data: base64 };
  const uri = `attachment:${encodeURIComponent(name)}`;
  if (mimeType.startsWith("text/") || mimeType === "application/json") {
    return { type: "resource", resource: { uri, mimeType, text: Buffer.from(base64, "base64").toString("utf8") } };
  }
  return { type: "resource", resource: { uri, mimeType, blob: base64 } };
}

// The blocks, or null when the body does not make a prompt.
export function promptOf(content, attachments) {
  if (typeof content !== "string") return null;
  const blocks = [{ type: "text", text: content }];
  if (attachments === undefined || attachments === null) return blocks;
  if (!Array.isArray(attachments)) return null;
  for (const attachment of attachments) {
    const block = attachmentBlock(attachment);
    if (!block) return null;
    blocks.push(block);
  }
  return blocks;
}
