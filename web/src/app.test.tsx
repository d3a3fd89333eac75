import { describe, expect, it } from 'vitest';
import { App } from './app';

describe('App frame', () => {
  it('renders the root element', () => {
    const vnode = App();
    expect(vnode.props.id).toBe('vorthane-root');
  });
});
