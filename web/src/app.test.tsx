import { describe, expect, it } from 'vitest';
import { FrameView } from './app';

describe('App frame', () => {
  it('renders the root element with the chosen screen', () => {
    const vnode = FrameView({ screen: 'loading', locale: 'ar' });
    expect(vnode.props.id).toBe('vorthane-root');
    expect(vnode.props['data-screen']).toBe('loading');
  });
});
