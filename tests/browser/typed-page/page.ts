// A page written in TypeScript against the kesto-client package as `npm pack` makes it: it must
// compile with --strict, and each @ts-expect-error line must be an error (the types are not `any`).
import {
  AGENT_PORTS, ErrorCode, KestoClient, KestoError, LANGUAGES, VERSION, isWaitingAction, verifySignature,
} from 'kesto-client';
import type { CertificateByCN, Envelope, ErrorKind, TokenIdentity } from 'kesto-client';
import { readSignedData } from 'kesto-client/der.js';

const version: string = VERSION;
const kesto = new KestoClient({ ports: [...AGENT_PORTS, 40000], allowHttp: false, timeout: 5000, remember: true });

function say(text: string): void {
  document.body.append(text);
}

function explain(error: unknown): string {
  if (!(error instanceof KestoError)) return String(error);
  const kind: ErrorKind = error.kind;
  switch (kind) {
    case 'aborted': return error.sent ? 'aborted after it was sent' : 'aborted before it was sent';
    case 'http-status': return `HTTP ${error.status ?? '?'}`;
    case 'busy': case 'timeout': return 'the agent is busy: finish its open window';
    default: return error.message;
  }
}

async function run(signal: AbortSignal): Promise<void> {
  try {
    const loaded: Envelope<TokenIdentity> = await kesto.loadLib('eToken');
    if (loaded.error_code !== ErrorCode.OK) return say(loaded.error_message ?? loaded.error_code);
    const model: string = loaded.result?.tokenModel.trim() ?? '';
    say(`${model} over ${kesto.scheme ?? 'nothing yet'} (client ${version})`);

    const byCn: Envelope<CertificateByCN> = await kesto.selectCertificateByCN('Demo User', { multiCerts: true });
    const certificate = byCn.result?.certificate ?? '';
    const serial: string | undefined = byCn.result?.SerialNumber;

    const signed = await kesto.sign(['hello'], { serialNo: serial, PWDCache: true }, { signal });
    if (signed.error_code === ErrorCode.CANCELLED) return say('cancelled by the user');
    const signature: string = signed.result?.[0] ?? '';
    const valid: boolean = await verifySignature(certificate, 'hello', signature);
    say(valid ? 'signature valid' : 'signature INVALID');

    const pkcs7 = await kesto.signPKCS7(['hello'], { commonName: 'Demo User' });
    for (const der of pkcs7.result ?? []) say(readSignedData(Uint8Array.from(atob(der), (c) => c.charCodeAt(0))).signer.serialNumber);

    await kesto.setLanguage(LANGUAGES[1]);
    await kesto.setLanguage('zh-CN');
    const raw = await kesto.call('sign', ['x'], { topLevel: { serialNo: '1A2B3C4D' }, signal });
    say(`${raw.action}: ${isWaitingAction(raw.action)}`);
    const version2: Envelope<string> = await kesto.getAPIVersion({ timeout: 1000 });
    say(version2.result ?? '');
  } catch (e) {
    say(explain(e));
  }
}

// Wrong uses the declarations must refuse.
function refused(): void {
  // @ts-expect-error: "en" is not a language the agent accepts
  void kesto.setLanguage('en');
  // @ts-expect-error: a model is named by text
  void kesto.loadLib(5);
  // @ts-expect-error: Sign's texts are strings
  void kesto.sign([1, 2]);
  // @ts-expect-error: the options are typed
  void kesto.getAPIVersion({ timeOut: 5 });
  // @ts-expect-error: not a kind of KestoError
  const kind: ErrorKind = 'no-such-kind';
  // @ts-expect-error: Sign answers a list of signatures, not a text
  void kesto.sign(['x']).then((envelope) => { const one: string = envelope.result ?? ''; return one; });
  // @ts-expect-error: LoadLib's result has no member "serial"
  void kesto.loadLib('TWCA').then((envelope) => envelope.result?.serial);
  // A module the system has registered, by its name.
  void kesto.loadLib('opensc-pkcs11');
  // @ts-expect-error: ports are numbers
  void new KestoClient({ ports: ['35441'] });
  void kind;
}

void run(new AbortController().signal);
void refused;
