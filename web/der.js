// Just enough DER reading for the demo page: the public key and names of an X.509 certificate,
// and the signer of a PKCS#7 signed-data, so that signatures can be checked with WebCrypto.
// A page that checks SignPKCS7's answers copies it beside kesto-client.js (Sign's signatures need
// only the client's verifySignature).

/**
 * One DER element: tag, where its content lies, and where it ends.
 * @typedef {{tag: number, start: number, end: number, header: number, bytes: Uint8Array}} DerElement
 */

/**
 * A Name as "CN=..., O=..." and its first common name.
 * @typedef {{text: string, commonName: string}} PrintedName
 */

/**
 * Bytes of a Base64 text (line breaks allowed).
 * @param {string} text
 * @returns {Uint8Array<ArrayBuffer>}
 */
export function fromBase64(text) {
  const raw = atob(text.replace(/[\r\n\s]/g, ''));
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/**
 * Bytes of a hexadecimal text.
 * @param {string} hex
 * @returns {Uint8Array<ArrayBuffer>}
 */
export function fromHex(hex) {
  if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) throw new Error('not hexadecimal');
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
  return bytes;
}

/**
 * Upper-case hexadecimal of bytes.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
}

/**
 * The DER element of `bytes` at `at`.
 * @param {Uint8Array} bytes
 * @param {number} [at]
 * @returns {DerElement}
 */
export function readElement(bytes, at = 0) {
  if (at + 2 > bytes.length) throw new Error('DER: truncated');
  const tag = bytes[at];
  let length = bytes[at + 1];
  let start = at + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4) throw new Error('DER: unsupported length');
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[start + i];
    start += count;
  }
  const end = start + length;
  if (end > bytes.length) throw new Error('DER: truncated');
  return { tag, start, end, header: at, bytes };
}

/**
 * The elements inside a constructed element.
 * @param {DerElement} element
 * @returns {DerElement[]}
 */
export function children(element) {
  /** @type {DerElement[]} */
  const list = [];
  for (let at = element.start; at < element.end;) {
    const child = readElement(element.bytes, at);
    list.push(child);
    at = child.end;
  }
  return list;
}

/** @param {DerElement} e */
const content = (e) => e.bytes.subarray(e.start, e.end);
/** @param {DerElement} e */
const whole = (e) => e.bytes.subarray(e.header, e.end);

/** @type {Record<string, string>} */
const NAME_PARTS = { '550403': 'CN', '550406': 'C', '55040a': 'O', '55040b': 'OU', '550407': 'L', '550408': 'ST' };

/**
 * A Name as "CN=..., O=..." in its own order, and its common name.
 * @param {DerElement} nameElement
 * @returns {PrintedName}
 */
export function readName(nameElement) {
  const parts = [];
  let commonName = '';
  for (const set of children(nameElement)) {
    for (const pair of children(set)) {
      const [oid, value] = children(pair);
      const key = NAME_PARTS[toHex(content(oid)).toLowerCase()] ?? toHex(content(oid));
      const text = new TextDecoder().decode(content(value));
      parts.push(`${key}=${text}`);
      if (key === 'CN' && !commonName) commonName = text;
    }
  }
  return { text: parts.join(', '), commonName };
}

/**
 * Subject, issuer, serial number and public key (SubjectPublicKeyInfo DER) of a certificate.
 * @param {Uint8Array} der
 * @returns {{serialNumber: string, issuer: PrintedName, subject: PrintedName, spki: Uint8Array<ArrayBuffer>}}
 */
export function readCertificate(der) {
  const certificate = readElement(der);
  const [tbs] = children(certificate);
  const fields = children(tbs);
  let i = 0;
  if (fields[0].tag === 0xa0) i = 1;  // version
  const serial = fields[i];
  const issuer = fields[i + 2];
  const subject = fields[i + 4];
  const spki = fields[i + 5];
  return {
    serialNumber: toHex(content(serial)).replace(/^00(?=[0-9A-F]{2})/, ''),
    issuer: readName(issuer),
    subject: readName(subject),
    spki: whole(spki).slice(),
  };
}

/**
 * @typedef {object} SignedData
 * @property {Uint8Array<ArrayBuffer>|null} content the signed text's bytes, when included
 * @property {Uint8Array<ArrayBuffer>[]} certificates DER of each certificate included
 * @property {{issuer: PrintedName, serialNumber: string}} signer
 * @property {Uint8Array<ArrayBuffer>|null} signedAttributes the authenticated attributes as signed (a SET)
 * @property {Uint8Array<ArrayBuffer>|null} messageDigest
 * @property {Uint8Array<ArrayBuffer>} signature
 */

/**
 * The parts of a PKCS#7 signed-data that a check needs: content, certificates, and its first
 * signer (issuer, serial number, authenticated attributes as signed, message digest, signature).
 * @param {Uint8Array} der
 * @returns {SignedData}
 */
export function readSignedData(der) {
  const contentInfo = readElement(der);
  const [, explicit] = children(contentInfo);
  const [signedData] = children(explicit);
  const parts = children(signedData);
  const encapsulated = children(parts[2]);
  let text = null;
  if (encapsulated.length > 1) {
    const [octets] = children(encapsulated[1]);
    text = content(octets).slice();
  }
  const certificates = [];
  let k = 3;
  if (parts[k] && parts[k].tag === 0xa0) {
    for (const c of children(parts[k])) certificates.push(whole(c).slice());
    k++;
  }
  if (parts[k] && parts[k].tag === 0xa1) k++;  // CRLs
  const [signerInfo] = children(parts[k]);
  const s = children(signerInfo);
  const [issuer, serial] = children(s[1]);
  let j = 3;
  let signedAttributes = null;
  let messageDigest = null;
  if (s[j].tag === 0xa0) {
    // Signed as a SET: the [0] tag becomes 0x31.
    signedAttributes = whole(s[j]).slice();
    signedAttributes[0] = 0x31;
    for (const attribute of children(s[j])) {
      const [oid, values] = children(attribute);
      if (toHex(content(oid)) === '2A864886F70D010904') messageDigest = content(children(values)[0]).slice();
    }
    j++;
  }
  const signature = content(s[j + 1]).slice();
  return {
    content: text,
    certificates,
    signer: { issuer: readName(issuer), serialNumber: toHex(content(serial)).replace(/^00(?=[0-9A-F]{2})/, '') },
    signedAttributes,
    messageDigest,
    signature,
  };
}

/**
 * Checks an RSA PKCS#1 v1.5 SHA-256 signature with WebCrypto.
 * @param {Uint8Array<ArrayBuffer>} spki
 * @param {Uint8Array<ArrayBuffer>} signature
 * @param {Uint8Array<ArrayBuffer>} data
 * @returns {Promise<boolean>}
 */
export async function verifyRsaSha256(spki, signature, data) {
  const key = await crypto.subtle.importKey('spki', spki, { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' }, false,
    ['verify']);
  return crypto.subtle.verify('RSASSA-PKCS1-v1_5', key, signature, data);
}

/**
 * Checks a PKCS#7 signed-data: its signer's signature and, with attributes, the content digest.
 * @param {SignedData} signed
 * @param {Uint8Array<ArrayBuffer>} spki
 * @returns {Promise<boolean>}
 */
export async function verifySignedData(signed, spki) {
  if (!signed.content) return false;
  if (signed.signedAttributes) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', signed.content));
    if (!signed.messageDigest || toHex(digest) !== toHex(signed.messageDigest)) return false;
    return verifyRsaSha256(spki, signed.signature, signed.signedAttributes);
  }
  return verifyRsaSha256(spki, signed.signature, signed.content);
}
