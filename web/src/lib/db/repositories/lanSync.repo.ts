// What this register has taken in from its LAN peers, as a mark that moves
// whenever a sync round, the host's answer to a peer's round, or a pairing
// wrote rows that came from another register: each peer's received cursor
// and snapshot flag only ever grow, and a new peer adds a row. Standalone
// only; a register in store mode has no LAN peers.
import { getDb } from '../../runtime';

export async function lanReceivedMark(): Promise<string> {
  const db = await getDb();
  const rows = await db.select(
    'SELECT peer_terminal_id, last_received_seq, snapshot_received FROM lan_sync_peers ORDER BY peer_terminal_id',
  );
  return JSON.stringify(rows);
}
