// A pairing code as the two PCs show it: the store setup screen on the new
// register and the store role section of the main PC's settings. The six
// digits are always read left to right, also inside Arabic text; the style
// (`ss-code`) is in pages/store-setup/storeSetup.css.
export function PairingCode({ code, id }: { code: string; id?: string }) {
  return (
    <bdi class="ss-code" dir="ltr" id={id}>
      {code}
    </bdi>
  );
}
