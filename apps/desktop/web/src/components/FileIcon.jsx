import { File, FileText, Image as ImageIcon, Music, Video } from 'lucide-react';

export function KindIcon({ kind, size }) {
  if (kind === 'audio') return <Music size={size} />;
  if (kind === 'video') return <Video size={size} />;
  if (kind === 'image') return <ImageIcon size={size} />;
  if (kind === 'text' || kind === 'pdf') return <FileText size={size} />;
  return <File size={size} />;
}

export function FileIcon({ kind }) {
  return (
    <div className={`file-icon ${kind}`}>
      <KindIcon kind={kind} size={20} />
    </div>
  );
}
